// The real `qnl-backend` for whole-flow tests: started on a free loopback port with a
// temporary data folder, allowed the pages' origin, stopped with SIGTERM.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const e2eDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const startTimeoutMs = 20_000;

/** The qnl-backend binary under test: QNL_BACKEND, or the Release build in build/. */
export function backendBinary(): string {
  return resolve(e2eDir, process.env.QNL_BACKEND ?? "../build/backend/qnl-backend");
}

export class RealBackend {
  private constructor(
    private readonly process: ChildProcess,
    private readonly dataDir: string,
    /** Its address, e.g. http://127.0.0.1:40123. */
    readonly url: string,
    /** What it wrote to its error output so far. */
    readonly log: string[],
  ) {}

  get port(): number {
    return Number(new URL(this.url).port);
  }

  /** Starts the service (with `extraArgs` besides port, data and origins) and waits for the line that names its port. */
  static async start(allowedOrigins: readonly string[], extraArgs: readonly string[] = []): Promise<RealBackend> {
    const binary = backendBinary();
    if (!existsSync(binary)) throw new Error(`${binary} not found: build it first, or point QNL_BACKEND at it`);
    const dataDir = mkdtempSync(join(tmpdir(), "qnl-e2e-backend-"));
    const args = ["--port", "0", "--data-dir", join(dataDir, "storage")];
    for (const origin of allowedOrigins) args.push("--allow-origin", origin);
    args.push(...extraArgs);
    const child = spawn(binary, args, { stdio: ["ignore", "pipe", "pipe"] });
    const log: string[] = [];
    child.stderr!.on("data", (chunk: Buffer) => log.push(chunk.toString()));
    let output = "";
    const url = await new Promise<string>((done, fail) => {
      const timer = setTimeout(() => fail(new Error(`qnl-backend printed no address:\n${output}${log.join("")}`)), startTimeoutMs);
      child.stdout!.on("data", (chunk: Buffer) => {
        output += chunk.toString();
        const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(output);
        if (match) {
          clearTimeout(timer);
          done(match[1]!);
        }
      });
      child.once("exit", (code) => {
        clearTimeout(timer);
        fail(new Error(`qnl-backend exited with ${code}:\n${output}${log.join("")}`));
      });
    });
    return new RealBackend(child, dataDir, url, log);
  }

  /** Stops the service and deletes its data. */
  async stop(): Promise<void> {
    if (this.process.exitCode === null && this.process.signalCode === null) {
      const exited = new Promise((done) => this.process.once("exit", done));
      this.process.kill("SIGTERM");
      await exited;
    }
    rmSync(this.dataDir, { recursive: true, force: true });
  }
}
