// Starting a program under test that prints its own address once it listens on a port the
// system picked (`qnl-desktop serve --port 0`, `qnl-backend --port 0`), for both harnesses.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";

/**
 * @typedef {object} ListeningProcess
 * @property {import("node:child_process").ChildProcess} child
 * @property {RegExpExecArray} match  the match of `pattern` in what it printed
 * @property {string[]} stderr  its error output so far (kept up to date)
 * @property {() => Promise<void>} stop  SIGTERM, then waits for it to exit
 */

/**
 * Runs `binary args…` and waits until its output (stdout, and stderr too with `bothStreams`)
 * matches `pattern`; fails when it exits first or prints nothing matching in `timeoutMs`.
 * @param {string} binary
 * @param {readonly string[]} args
 * @param {{ pattern: RegExp, what: string, timeoutMs: number, bothStreams?: boolean, hint?: string }} options
 * @returns {Promise<ListeningProcess>}
 */
export async function startListening(binary, args, { pattern, what, timeoutMs, bothStreams = false, hint = "" }) {
  if (!existsSync(binary)) throw new Error(`${binary} not found: build it first${hint}`);
  const child = spawn(binary, [...args], { stdio: ["ignore", "pipe", "pipe"] });
  /** @type {string[]} */
  const stderr = [];
  let output = "";
  const printed = () => (bothStreams ? output : output + stderr.join(""));
  const match = await new Promise((done, fail) => {
    const timer = setTimeout(
      () => fail(new Error(`${what} printed no address within ${timeoutMs} ms:\n${printed()}`)),
      timeoutMs,
    );
    /** @param {Buffer} chunk */
    const onOutput = (chunk) => {
      output += chunk.toString();
      const found = pattern.exec(output);
      if (found) {
        clearTimeout(timer);
        done(found);
      }
    };
    child.stdout.on("data", onOutput);
    child.stderr.on("data", (/** @type {Buffer} */ chunk) => {
      stderr.push(chunk.toString());
      if (bothStreams) onOutput(chunk);
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`${what} exited with ${code} before printing its address:\n${printed()}`));
    });
  });
  return {
    child,
    match,
    stderr,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((done) => child.once("exit", done));
      child.kill("SIGTERM");
      await exited;
    },
  };
}
