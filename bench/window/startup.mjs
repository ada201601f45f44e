// Start-up figures of the real window: from the process start to the welcome page's first
// contentful paint, and the resident memory of each process once the page has settled.
// Each run starts with empty website data (a first launch) unless QNL_WARM=1.
import { readdir, readFile, rm, mkdir } from "node:fs/promises";
import path from "node:path";

import { appEnvironment, Driver, makeHome, sleep, startBackend, startDisplay, waitFor } from "../../tests/window/e2e/harness.mjs";

const binary = process.env.QNL_DESKTOP;
if (!binary) throw new Error("QNL_DESKTOP must name the qnl-desktop executable");
const runs = Number(process.argv[2] ?? 5);
const warm = process.env.QNL_WARM === "1";

const ticksPerSecond = 100; // USER_HZ on Linux

async function bootTimeMs() {
  const stat = await readFile("/proc/stat", "utf8");
  return Number(stat.match(/^btime (\d+)/m)[1]) * 1000;
}

async function statFields(pid) {
  const text = await readFile(`/proc/${pid}/stat`, "utf8");
  // The command name may hold spaces; fields resume after its closing parenthesis.
  return text.slice(text.lastIndexOf(")") + 2).split(" ");
}

async function startedAtMs(pid) {
  return (await bootTimeMs()) + (Number((await statFields(pid))[19]) * 1000) / ticksPerSecond;
}

async function memoryKiB(pid) {
  const rollup = await readFile(`/proc/${pid}/smaps_rollup`, "utf8");
  const field = (name) => Number(rollup.match(new RegExp(`^${name}:\\s+(\\d+) kB`, "m"))[1]);
  // Under X the UI process maps its window surfaces as shared memory with the X server: that
  // share is reported apart from the process's own (anonymous) memory.
  return { rss: field("Rss"), pss: field("Pss"), anon: field("Anonymous"), shmem: field("Pss_Shmem") };
}

async function processes() {
  const list = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const fields = await statFields(entry);
      const argv0 = (await readFile(`/proc/${entry}/cmdline`, "utf8")).split("\0")[0];
      const name = path.basename(argv0);
      list.push({ pid: Number(entry), ppid: Number(fields[1]), name });
    } catch {
      // gone meanwhile
    }
  }
  return list;
}

const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const dirs = await makeHome();
const display = await startDisplay();
const backend = await startBackend(() => null);
const driver = await Driver.start(appEnvironment(dirs, display.display, backend.url));
const samples = [];
try {
  for (let run = 0; run < runs; ++run) {
    if (!warm) {
      await rm(dirs.data, { recursive: true, force: true });
      await rm(dirs.cache, { recursive: true, force: true });
      await mkdir(dirs.data, { recursive: true });
    }
    const session = await driver.open(binary);
    const all = await processes();
    const app = all.find((p) => p.name === "qnl-desktop" && all.some((d) => d.pid === p.ppid && d.name.startsWith("WebKitWebDriver")));
    // Epoch milliseconds of the page's milestones: navigation start, parsed document, load
    // end, and first contentful paint (the welcome page fades its content in, so this one
    // includes the page's own entrance delay).
    const marks = await waitFor(
      () =>
        session.execute(`const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
          const nav = performance.getEntriesByType('navigation')[0];
          if (location.pathname !== '/welcome' || !paint || !nav || !nav.loadEventEnd) return null;
          const at = (t) => performance.timeOrigin + t;
          return { navigation: at(0), parsed: at(nav.domContentLoadedEventEnd), loaded: at(nav.loadEventEnd), paint: at(paint.startTime) };`),
      { what: "the welcome page's first paint" },
    );
    const started = await startedAtMs(app.pid);
    const paint = marks.paint;
    await sleep(4000); // entrance animations done, memory settled
    const children = (await processes()).filter((p) => p.ppid === app.pid);
    const memory = { "ui process": await memoryKiB(app.pid) };
    for (const child of children) {
      const key = child.name.replace(/^WebKit/, "").replace(/Process$/, "").toLowerCase() + " process";
      memory[key] = await memoryKiB(child.pid);
    }
    const since = (t) => (t - started).toFixed(0);
    samples.push({ firstPaintMs: paint - started, loadedMs: marks.loaded - started, navigationMs: marks.navigation - started, memory });
    console.log(`run ${run + 1}: after process start: navigation ${since(marks.navigation)} ms, document parsed ${since(marks.parsed)} ms, ` +
      `loaded ${since(marks.loaded)} ms, first contentful paint ${since(paint)} ms; ` +
      Object.entries(memory).map(([k, m]) => `${k} RSS ${mib(m.rss)} (PSS ${mib(m.pss)}, anonymous ${mib(m.anon)})`).join(", "));
    await session.close();
    await waitFor(async () => !(await processes()).some((p) => p.pid === app.pid), { what: "the application to exit" });
  }
} finally {
  await driver.stop();
  await backend.stop();
  await display.stop();
  await rm(dirs.root, { recursive: true, force: true });
}

console.log(`\nwindow start-up, ${runs} ${warm ? "warm" : "first-launch"} runs (process start time has 10 ms resolution):`);
const summary = (label, key) => {
  const values = samples.map((s) => s[key]);
  console.log(`  ${label}: median ${median(values).toFixed(0)} ms, min ${Math.min(...values).toFixed(0)} ms, max ${Math.max(...values).toFixed(0)} ms`);
};
summary("process start to navigation start of /welcome", "navigationMs");
summary("process start to /welcome loaded", "loadedMs");
console.log(`  first contentful paint of /welcome: median ${median(samples.map((s) => s.firstPaintMs)).toFixed(0)} ms, ` +
  `min ${Math.min(...samples.map((s) => s.firstPaintMs)).toFixed(0)} ms, max ${Math.max(...samples.map((s) => s.firstPaintMs)).toFixed(0)} ms`);
for (const key of Object.keys(samples[0].memory)) {
  const of = (field) => median(samples.map((s) => s.memory[key]?.[field] ?? 0));
  console.log(`  ${key}: median RSS ${mib(of("rss"))}, PSS ${mib(of("pss"))}, anonymous ${mib(of("anon"))}, ` +
    `shared memory (PSS) ${mib(of("shmem"))}`);
}
