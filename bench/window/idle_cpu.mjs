// Idle CPU of each page: the real window (through WebDriver) and the stock WebKitGTK browser
// showing the same page from `qnl-desktop serve`, both under Xvfb (software rendering). Each
// page is left alone until its entrance motion has settled, then the CPU time of the browser's
// processes (UI, web, network, GPU) is sampled over a fixed span and printed as a share of one
// core.
// Run: QNL_DESKTOP=BUILD/src/qnl-desktop node bench/window/idle_cpu.mjs [PAGE...]
// QNL_IDLE_SETTLE_MS (default 12000) and QNL_IDLE_SPAN_MS (default 10000) set the two times;
// QNL_IDLE_STOCK_URL serves the stock browser's pages from elsewhere (another build's pages),
// QNL_IDLE_WINDOW=0 leaves the window out;
// QNL_STOCK_BROWSER names the stock browser (default: WebKitGTK's MiniBrowser, else epiphany),
// which is put in full screen with xdotool.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";

import { appEnvironment, Driver, freePort, makeHome, sleep, startBackend, startDisplay, waitFor } from "../../tests/window/e2e/harness.mjs";

const binary = process.env.QNL_DESKTOP;
if (!binary) throw new Error("QNL_DESKTOP must name the qnl-desktop executable");
const pages = process.argv.length > 2 ? process.argv.slice(2) : ["/welcome", "/connect", "/curate", "/eval", "/first-meeting", "/chat", "/", "/download", "/sign-in", "/privacy"];
const settleMs = Number(process.env.QNL_IDLE_SETTLE_MS ?? 12000);
const spanMs = Number(process.env.QNL_IDLE_SPAN_MS ?? 10000);
const ticksPerSecond = 100; // USER_HZ on Linux

function stockBrowser() {
  if (process.env.QNL_STOCK_BROWSER) return process.env.QNL_STOCK_BROWSER;
  for (const candidate of ["/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser", "/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1/MiniBrowser", "/usr/bin/epiphany-browser"]) {
    if (existsSync(candidate)) return candidate;
  }
  return null;
}

async function processTable() {
  const table = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const text = await readFile(`/proc/${entry}/stat`, "utf8");
      const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
      table.set(Number(entry), { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

// CPU ticks of `root` and all its descendants, keyed by pid.
async function treeTicks(root) {
  const table = await processTable();
  const ticks = new Map();
  const visit = (pid) => {
    const row = table.get(pid);
    if (!row) return;
    ticks.set(pid, row.ticks);
    for (const [child, info] of table) if (info.ppid === pid) visit(child);
  };
  visit(root);
  return ticks;
}

// Share of one core that `root`'s process tree used over the span, in percent.
async function idleShare(root) {
  await sleep(settleMs);
  const before = await treeTicks(root);
  const started = performance.now();
  await sleep(spanMs);
  const after = await treeTicks(root);
  const elapsed = (performance.now() - started) / 1000;
  let used = 0;
  for (const [pid, ticks] of after) used += ticks - (before.get(pid) ?? 0);
  return (100 * used) / ticksPerSecond / elapsed;
}

async function findPid(name, parentName) {
  const all = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv0 = (await readFile(`/proc/${entry}/cmdline`, "utf8")).split("\0")[0];
      const text = await readFile(`/proc/${entry}/stat`, "utf8");
      all.push({ pid: Number(entry), ppid: Number(text.slice(text.lastIndexOf(")") + 2).split(" ")[1]), name: path.basename(argv0) });
    } catch {
      // gone meanwhile
    }
  }
  return all.find((p) => p.name === name && all.some((d) => d.pid === p.ppid && d.name.startsWith(parentName)))?.pid;
}

// Puts the browser's window in full screen with its own F11 key (xdotool).
async function fullScreen(pid, env) {
  const xdotool = (args) =>
    new Promise((resolve) => {
      const child = spawn("xdotool", args, { env, stdio: ["ignore", "pipe", "ignore"] });
      let out = "";
      child.stdout.on("data", (chunk) => (out += chunk));
      child.on("exit", () => resolve(out.trim()));
      child.on("error", () => resolve(""));
    });
  const window = await waitFor(async () => (await xdotool(["search", "--onlyvisible", "--pid", String(pid)])).split("\n")[0] || null, {
    what: "the stock browser's window",
  });
  await xdotool(["windowactivate", "--sync", window]);
  // Through XTEST: GTK ignores keys sent to a window directly.
  await xdotool(["key", "F11"]);
  await sleep(1000);
}

const dirs = await makeHome();
const display = await startDisplay();
const backend = await startBackend(() => null);
const env = appEnvironment(dirs, display.display, backend.url);
const rows = [];
try {
  // Ours: one window, each page loaded in turn.
  const driver = process.env.QNL_IDLE_WINDOW === "0" ? null : await Driver.start(env);
  for (const page of pages) rows.push({ page });
  if (driver) {
  try {
    const session = await driver.open(binary);
    const app = await waitFor(() => findPid("qnl-desktop", "WebKitWebDriver"), { what: "the window's process" });
    for (const row of rows) {
      await session.request("POST", "/url", { url: `qnl://localhost${row.page}` });
      row.ours = await idleShare(app);
    }
    await session.close();
  } finally {
    await driver.stop();
  }
  }

  // The stock browser, a fresh one per page so that nothing of the last page stays.
  const browser = stockBrowser();
  const port = await freePort();
  const base = process.env.QNL_IDLE_STOCK_URL ?? `http://127.0.0.1:${port}`;
  const server = process.env.QNL_IDLE_STOCK_URL ? null : spawn(binary, ["serve", "--port", String(port)], { env, stdio: "ignore" });
  try {
    await waitFor(async () => (await fetch(`${base}/welcome`).catch(() => null))?.ok, { what: "the stock browser's pages" });
    for (const row of rows) {
      if (browser === null) break;
      const child = spawn(browser, [`${base}${row.page}`], { env, stdio: "ignore" });
      try {
        // Full screen like the window, so both draw the same area: the cost of a change grows with it.
        await fullScreen(child.pid, env);
        row.stock = await idleShare(child.pid);
      } finally {
        child.kill();
        await new Promise((resolve) => child.once("exit", resolve));
      }
    }
  } finally {
    server?.kill();
  }
} finally {
  await backend.stop();
  await display.stop();
}

const cell = (value) => (value === undefined ? "—" : `${value.toFixed(1)} %`).padStart(10);
console.log(`idle CPU, share of one core, ${spanMs / 1000} s after ${settleMs / 1000} s of settling (${display.width}×${display.height}, Xvfb):`);
console.log(`${"page".padEnd(16)}${"window".padStart(10)}${"stock".padStart(10)}`);
for (const row of rows) console.log(`${row.page.padEnd(16)}${cell(row.ours)}${cell(row.stock)}`);
