// The real `qnl-backend` for whole-flow tests: started on a free loopback port with a
// temporary data folder, allowed the pages' origin, stopped with SIGTERM.
import { rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { makeTempRoot } from "./home.mjs";
import { startListening, type ListeningProcess } from "./process.mjs";

const e2eDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const startTimeoutMs = 20_000;

/** The qnl-backend binary under test: QNL_BACKEND, or the Release build in build/. */
export function backendBinary(): string {
  return resolve(e2eDir, process.env.QNL_BACKEND ?? "../build/backend/qnl-backend");
}

export class RealBackend {
  private constructor(
    private readonly process: ListeningProcess,
    private readonly dataDir: string,
    /** Its address, e.g. http://127.0.0.1:40123. */
    readonly url: string,
  ) {}

  /** What it wrote to its error output so far. */
  get log(): readonly string[] {
    return this.process.stderr;
  }

  get port(): number {
    return Number(new URL(this.url).port);
  }

  /** Starts the service (with `extraArgs` besides port, data and origins) and waits for the line that names its port. */
  static async start(allowedOrigins: readonly string[], extraArgs: readonly string[] = []): Promise<RealBackend> {
    const dataDir = makeTempRoot("qnl-e2e-backend-");
    const args = ["--port", "0", "--data-dir", join(dataDir, "storage")];
    for (const origin of allowedOrigins) args.push("--allow-origin", origin);
    args.push(...extraArgs);
    try {
      const started = await startListening(backendBinary(), args, {
        pattern: /listening on (http:\/\/127\.0\.0\.1:\d+)/,
        what: "qnl-backend",
        timeoutMs: startTimeoutMs,
        hint: ", or point QNL_BACKEND at it",
      });
      return new RealBackend(started, dataDir, started.match[1]!);
    } catch (error) {
      rmSync(dataDir, { recursive: true, force: true });
      throw error;
    }
  }

  /** Stops the service and deletes its data. */
  async stop(): Promise<void> {
    await this.process.stop();
    rmSync(this.dataDir, { recursive: true, force: true });
  }
}
