import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startListening } from "./process.mjs";

const e2eDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const startTimeoutMs = 15_000;

// Starts `qnl-desktop serve` on a port the system picks, waits for the URL it prints and
// hands it to the tests through QNL_E2E_BASE_URL. QNL_DESKTOP names the binary (default:
// the Release build in build/). Returns the teardown that stops the server.
export default async function globalSetup(): Promise<() => Promise<void>> {
  const binary = resolve(e2eDir, process.env.QNL_DESKTOP ?? "../build/src/qnl-desktop");
  const server = await startListening(binary, ["serve", "--port", "0"], {
    pattern: /http:\/\/\S+?(?=\/?\s)/,
    what: "serve",
    timeoutMs: startTimeoutMs,
    bothStreams: true,
    hint: ", or point QNL_DESKTOP at it",
  });
  process.env.QNL_E2E_BASE_URL = server.match[0];
  return () => server.stop();
}
