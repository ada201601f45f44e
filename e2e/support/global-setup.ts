import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const e2eDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const startTimeoutMs = 15_000;

// Starts `qnl-desktop serve` on a port the system picks, waits for the URL it prints and
// hands it to the tests through QNL_E2E_BASE_URL. QNL_DESKTOP names the binary (default:
// the Release build in build/). Returns the teardown that stops the server.
export default async function globalSetup(): Promise<() => Promise<void>> {
  const binary = resolve(e2eDir, process.env.QNL_DESKTOP ?? "../build/src/qnl-desktop");
  if (!existsSync(binary)) {
    throw new Error(`${binary} not found: build it first, or point QNL_DESKTOP at it`);
  }
  const server = spawn(binary, ["serve", "--port", "0"], { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const baseUrl = await new Promise<string>((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error(`serve printed no URL within ${startTimeoutMs} ms:\n${output}`)), startTimeoutMs);
    const onData = (chunk: Buffer) => {
      output += chunk.toString();
      const match = /http:\/\/\S+?(?=\/?\s)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolveUrl(match[0]);
      }
    };
    server.stdout.on("data", onData);
    server.stderr.on("data", onData);
    server.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`serve exited with ${code} before printing its URL:\n${output}`));
    });
  });
  process.env.QNL_E2E_BASE_URL = baseUrl;

  return async () => {
    if (server.exitCode !== null) return;
    const exited = new Promise((done) => server.once("exit", done));
    server.kill("SIGTERM");
    await exited;
  };
}
