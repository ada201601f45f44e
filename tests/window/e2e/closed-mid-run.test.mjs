// The window closed while the language model trains: the window starts the real qnl-backend
// itself (as the installed application does), with qnl-lm on a tiny random Llama, and the
// run's steps spaced out so that it trains for some twenty seconds. The window is closed mid-run;
// the backend keeps training, a new window finds it (no second one starts), its pages follow
// the same run to the end, and once that window closes too the idle backend stops. The
// backend listens where the pages are built to find it, 127.0.0.1:8000, so the suite needs
// that port.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { api, API, appEnvironment, conversations, Driver, makeHome, sleep, startDisplay, waitFor, X } from "./harness.mjs";

const binary = process.env.QNL_DESKTOP;
const artifacts = process.env.QNL_WINDOW_ARTIFACTS;
if (!binary) throw new Error("QNL_DESKTOP must name the qnl-desktop executable");
// The backend of the same build as the window, and its language-model program: a sanitizer
// build has none (the tensor library is not built with sanitizers), so the suite names the
// release build's in QNL_WINDOW_LM.
const buildDir = path.resolve(path.dirname(binary), "..");
const backendBinary = process.env.QNL_BACKEND ?? path.join(buildDir, "backend/qnl-backend");
const ownLm = path.join(buildDir, "lm/qnl-lm");
const lmBinary = process.env.QNL_LM ?? (existsSync(ownLm) ? ownLm : (process.env.QNL_WINDOW_LM ?? ownLm));
const tinyLlama = fileURLToPath(new URL("../../lm/fixtures/tiny-llama", import.meta.url));
const HOST = "qnl://localhost";
// About a dozen steps of the tiny model: two seconds each leave time to close the window,
// see the run go on without one, and open the next.
const STEP_DELAY_MS = 2000;

let display, x, dirs, driver, session, user, stateDir;

async function screenshot(name) {
  if (!artifacts) return;
  await mkdir(artifacts, { recursive: true });
  await x.screenshot(path.join(artifacts, name));
}

const mainWindow = async () => (await x.clients()).find((w) => w.type.includes("NORMAL") && !w.transientFor);

async function pathname() {
  return new URL(await session.url()).pathname;
}

async function goTo(page) {
  await session.request("POST", "/url", { url: `${HOST}${page}` });
  await waitFor(() => session.execute("return document.readyState === 'complete' && !!window.__QNL_HOST__;"), { what: `${page} and its bridge` });
}


async function backendAnswers() {
  try {
    const response = await fetch(`${API}/v1/service`, { signal: AbortSignal.timeout(1000) });
    return response.ok && (await response.json()).service === "qnl-backend";
  } catch {
    return false;
  }
}

/** Whether `pid` runs (a zombie does not). */
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return !/^[ZX]$/.test(stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3));
  } catch {
    return false;
  }
}

/** The window's record of the backend it looks after: {backend, owner} pids, or null. */
function ownerRecord() {
  try {
    const text = readFileSync(path.join(stateDir, "backend.owner"), "utf8");
    const pid = (role) => Number(new RegExp(`^${role} (\\d+) `, "m").exec(text)?.[1] ?? 0);
    return { backend: pid("backend"), owner: pid("owner") };
  } catch {
    return null;
  }
}

const backendLog = () => readFileSync(path.join(stateDir, "backend.log"), "utf8");

/**
 * Reads the run's event stream until `until(event, events)` holds, then lets it go; the
 * events so far. The stream replays the run from its start.
 */
async function runEvents(job, until, { timeout = 30000 } = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeout);
  const events = [];
  try {
    const response = await fetch(`${API}/v1/users/${encodeURIComponent(user)}/runs/${encodeURIComponent(job)}/events`, { signal: controller.signal });
    const decoder = new TextDecoder();
    let pending = "";
    for await (const chunk of response.body) {
      pending += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = pending.indexOf("\n\n")) >= 0) {
        const message = pending.slice(0, end);
        pending = pending.slice(end + 2);
        const data = message
          .split("\n")
          .filter((line) => line.startsWith("data: "))
          .map((line) => line.slice(6))
          .join("\n");
        if (!data.startsWith("{")) continue;
        const event = JSON.parse(data);
        events.push(event);
        if (until(event, events)) return events;
      }
    }
    return events;
  } catch (error) {
    throw new Error(`the events of run ${job} (${events.length} so far, last ${JSON.stringify(events.at(-1))}): ${error}`);
  } finally {
    clearTimeout(timer);
    controller.abort();
  }
}

/** The train page's step figure as [step, total], or null while it shows none. */
async function pageStep() {
  const text = await session.execute("return document.querySelector('[data-figure=\"step\"]')?.textContent ?? '';");
  const found = /^(\d+) \/ (\d+)$/.exec(text.trim());
  return found ? [Number(found[1]), Number(found[2])] : null;
}

/** Waits for the train page to show a step beyond `beyond`; that [step, total]. */
function pageStepBeyond(beyond, what) {
  return waitFor(
    async () => {
      const shown = await pageStep();
      return shown && shown[0] > beyond ? shown : null;
    },
    { what, timeout: 15000 },
  );
}

before(async () => {
  for (const program of [backendBinary, lmBinary]) {
    if (!existsSync(program)) throw new Error(`${program} not found: build qnl-backend and qnl-lm, or point QNL_BACKEND and QNL_LM at them`);
  }
  if (await backendAnswers()) throw new Error(`a backend already answers on ${API}: the suite needs the port free`);
  dirs = await makeHome();
  stateDir = path.join(dirs.data, "quenloft");
  // The window starts the program QNL_BACKEND names with its own arguments; this one only
  // spaces out the training steps.
  const slowBackend = path.join(dirs.root, "slow-backend");
  await writeFile(slowBackend, `#!/bin/sh\nexec '${backendBinary}' --step-delay-ms ${STEP_DELAY_MS} "$@"\n`, { mode: 0o700 });
  display = await startDisplay();
  x = new X(display.display);
  const env = { ...appEnvironment(dirs, display.display, API), QNL_BACKEND: slowBackend, QNL_LM: lmBinary, QNL_BASE_MODEL: tinyLlama };
  // Without an address of its own the window looks after the backend on the default one.
  delete env.QNL_API_URL;
  driver = await Driver.start(env);
});

after(async () => {
  if (session) await session.close().catch(() => {});
  if (driver) await driver.stop();
  if (display) await display.stop();
  // Whatever happened, no backend of this suite is left holding the port.
  const record = stateDir ? ownerRecord() : null;
  if (record?.backend && alive(record.backend)) process.kill(record.backend, "SIGTERM");
});

describe("the window closed during a run", () => {
  test("the backend trains on without it, and the next window follows the run to the end", async () => {
    // The first window starts the backend and records itself as its owner.
    session = await driver.open(binary);
    await waitFor(async () => (await pathname()) === "/welcome", { what: "the start page" });
    await waitFor(backendAnswers, { what: "the backend the window starts", timeout: 25000 });
    const firstWindow = (await waitFor(mainWindow, { what: "the first window" })).pid;
    const started = await waitFor(() => ownerRecord()?.owner === firstWindow && ownerRecord(), { what: "the owner record" });
    const backend = started.backend;
    assert.ok(alive(backend));

    await goTo("/chat");
    user = await waitFor(() => session.execute("return localStorage.getItem('qnl.localUserId');"), { what: "the local identity" });
    await api("POST", `/v1/users/${encodeURIComponent(user)}/sources/items`, conversations(120));
    const job = JSON.parse(await api("POST", `/v1/users/${encodeURIComponent(user)}/runs`, {})).job_id;
    await goTo(`/train?job=${encodeURIComponent(job)}&user=${encodeURIComponent(user)}`);
    const [shownFirst, total] = await pageStepBeyond(0, "the first window's train page to show a step");
    assert.ok(total > shownFirst + 4, `too few steps left to follow: ${shownFirst} of ${total}`);
    await screenshot("closed-mid-run-first-window.png");

    // Closed as a user closes it, mid-training: the window goes, the backend stays.
    await session.close();
    session = null;
    await waitFor(async () => !(await mainWindow()), { what: "the first window to close" });
    await waitFor(() => !alive(firstWindow), { what: "the first window's process to end", timeout: 15000 });
    const closedAt = Date.now();
    assert.ok(alive(backend), "the backend ended with the window");
    // A step trained after the window had gone.
    const later = await runEvents(job, (event) => event.event === "job_finished" || (event.event === "mlx_step" && Date.parse(event.timestamp) > closedAt));
    assert.equal(later.at(-1).event, "mlx_step", "the run ended before a step came without the window");
    assert.ok(alive(backend));
    // The run trains the language model on the base model the window passed on.
    const ready = later.find((event) => event.event === "base_model_ready");
    assert.equal(ready?.data.model, tinyLlama);
    assert.equal(later.find((event) => event.event === "engine_selected")?.data.engine, "lora");

    // The next window takes the same backend over and goes from the start page to the run.
    session = await driver.open(binary);
    await waitFor(async () => (await pathname()) === "/curate", { what: "the start page to go on to the run going" });
    const curateUrl = new URL(await session.url());
    assert.equal(curateUrl.searchParams.get("job"), job);
    const secondWindow = (await waitFor(mainWindow, { what: "the second window" })).pid;
    assert.notEqual(secondWindow, firstWindow);
    await waitFor(() => ownerRecord()?.owner === secondWindow, { what: "the second window to take the backend over" });
    assert.equal(ownerRecord().backend, backend);
    assert.equal(backendLog().match(/qnl-backend listening on /g)?.length, 1, "a second backend was started");

    const proceed = await waitFor(() => session.find(".qnl-curate-footer button").catch(() => null), { what: "the curate page's Continue" });
    await session.click(proceed);
    await waitFor(async () => (await pathname()) === "/train", { what: "the train page" });
    assert.equal(new URL(await session.url()).searchParams.get("job"), job);
    const [seen] = await pageStepBeyond(0, "the second window's train page to show a step");
    assert.ok(seen < total, `the run was over before the second window showed it (${seen} of ${total})`);
    const [advanced] = await pageStepBeyond(seen, "the step to advance in the second window");
    assert.ok(advanced > seen);
    await screenshot("closed-mid-run-second-window-training.png");

    const title = await waitFor(
      () => session.execute("return document.querySelector('.qnl-train-result h1')?.textContent ?? '';"),
      { what: "the run's end on the train page", timeout: STEP_DELAY_MS * (total - advanced) + 10000 },
    );
    assert.equal(title, "your model is ready.");
    await sleep(500);  // its fade-in
    await screenshot("closed-mid-run-second-window-ready.png");
    const finished = await runEvents(job, (event) => event.event === "job_finished");
    assert.equal(finished.at(-1).status, "completed");
    assert.ok(finished.some((event) => event.event === "mlx_train_completed"));
    await waitFor(async () => (await pathname()) === "/eval", { what: "the eval page after the run" });

    // Idle, and its window gone: the backend stops by itself, and its record goes with it.
    await session.close();
    session = null;
    await waitFor(async () => !(await mainWindow()), { what: "the second window to close" });
    await waitFor(() => !alive(backend), { what: "the idle backend to stop", timeout: 8000 });
    assert.equal(ownerRecord(), null);
    assert.equal(await backendAnswers(), false);
    assert.doesNotMatch(backendLog(), /ERROR: (Address|Leak)Sanitizer|runtime error:/);
  });
});
