// The installed package in a real session: /usr/bin/qnl-desktop under Xvfb through WebDriver,
// with QNL_API_URL unset, so that the window looks after the backend on the default address
// itself. Run by scripts/test.d/70-package.sh after it installed the package.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { mkdir, mkdtemp, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { appEnvironment, Driver, makeHome, sleep, startDisplay, waitFor, X } from "../window/e2e/harness.mjs";

const binary = "/usr/bin/qnl-desktop";
const backendProgram = "/usr/libexec/quenloft/qnl-backend";
const api = "http://127.0.0.1:8000";
const artifacts = process.env.QNL_PACKAGE_ARTIFACTS;

let display, x;

before(async () => {
  display = await startDisplay();
  x = new X(display.display);
});

after(async () => {
  if (display) await display.stop();
});

async function answers() {
  try {
    await fetch(`${api}/`, { signal: AbortSignal.timeout(1000) });
    return true;
  } catch {
    return false;
  }
}

/** Installed backends whose command line names `dataDir`. */
function backendsUsing(dataDir) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let argv;
    try {
      argv = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
    } catch {
      continue;
    }
    if (argv[0] === backendProgram && argv.some((arg) => arg.startsWith(dataDir))) found.push(Number(entry));
  }
  return found;
}

/** A fixture home with enough notes for a run to train on. */
async function noteHome() {
  const dirs = await makeHome();
  const lines = [
    "Walked down to the harbour before breakfast; the boats were still asleep.",
    "Remember to call Mara about the garden bench, she has the good screws.",
    "Tried the new bread recipe again. Less salt, longer proof, much better crust.",
    "The meeting ran long but we finally agreed on the spring schedule.",
    "Rain all afternoon, so I sorted the old letters and found the one from Oskar.",
    "Note to self: the ferry leaves at nine on Saturdays, not half past.",
  ];
  for (let i = 0; i < 24; i++) {
    await writeFile(path.join(dirs.home, "Notes", `day-${i}.md`), `${lines[i % lines.length]} Day ${i}, and ${lines[(i + 2) % lines.length].toLowerCase()}\n`);
  }
  return dirs;
}

/** The application environment as a menu launch has it: no QNL_API_URL. */
function menuEnvironment(dirs) {
  const env = appEnvironment(dirs, display.display, "");
  delete env.QNL_API_URL;
  return env;
}

/**
 * Takes a picture once two in a row agree: under a software renderer on a busy machine the
 * window can paint seconds after the page changed.
 */
async function screenshot(name) {
  if (!artifacts) return;
  await mkdir(artifacts, { recursive: true });
  const file = path.join(artifacts, name);
  let previous = null;
  const started = Date.now();
  for (let attempt = 0; attempt < 6; attempt++) {
    await x.screenshot(file);
    const picture = readFileSync(file);
    if (previous && picture.equals(previous)) {
      console.log(`${name}: settled after ${attempt + 1} pictures, ${Date.now() - started} ms`);
      return;
    }
    previous = picture;
    await sleep(500);
  }
}

/** Opens the installed window and goes to the connect page. */
async function openConnect(driver) {
  const session = await driver.open(binary);
  await waitFor(async () => (await session.url()) === "qnl://localhost/welcome", { what: "the start page" });
  await session.request("POST", "/url", { url: "qnl://localhost/connect" });
  await waitFor(() => session.execute("return document.readyState === 'complete' && !!window.__QNL_HOST__;"), {
    what: "the connect page and its bridge",
  });
  return session;
}

/** Connects the Notes card through the page and answers the user id and the backend's count. */
async function connectNotes(session) {
  const button = await session.find('[data-card="notes"] button');
  await session.click(button);
  await waitFor(() => session.execute(`return document.querySelector('[data-card="notes"]').dataset.state === "connected";`), {
    what: "the Notes card to connect",
    timeout: 40000,
  });
  const user = await session.execute("return localStorage.getItem('qnl.localUserId');");
  const status = await (await fetch(`${api}/v1/users/${user}/status`)).json();
  return { user, status };
}

/** Clicks `css` once the element can take a click (pages animate their parts in). */
async function clickWhenReady(session, css, what) {
  await waitFor(
    async () => {
      await session.click(await session.find(css));
      return true;
    },
    { what: `${what} to take a click` },
  );
}

/** Ends whatever a failed test left running: the window's session and backends on `dataDir`. */
async function cleanUp(session, dataDir) {
  if (session) await session.close().catch(() => {});
  for (const pid of backendsUsing(dataDir)) process.kill(pid, "SIGTERM");
}

async function quit(session, pid) {
  await session.close();
  await waitFor(() => !existsSync(`/proc/${pid}`), { what: "the application to exit", timeout: 30000 });
}

async function applicationPid() {
  const windows = await waitFor(async () => {
    const all = await x.clients();
    return all.length > 0 ? all : null;
  }, { what: "the window" });
  return windows[0].pid;
}

describe("installed package", () => {
  test("with no backend running, the window starts one, uses it and stops it on quit", async () => {
    assert.equal(await answers(), false, "something already answers on port 8000");
    const dirs = await noteHome();
    const driver = await Driver.start(menuEnvironment(dirs));
    let session;
    try {
      session = await openConnect(driver);
      const pid = await applicationPid();
      const main = (await x.clients())[0];
      const wmClass = execFileSync("xprop", ["-id", main.id, "WM_CLASS"], { env: x.env, encoding: "utf8" });
      assert.match(wmClass, /"com\.quenloft\.app"/, "the window class the desktop entry names");

      // The Linux build's words: the machine is "this computer" (the Chats card may still name a
      // Mac's Messages as a file one can bring).
      const words = await session.execute(
        `return [document.querySelector('[data-card="notes"] .qnl-source-detail').textContent, document.body.textContent.includes("read here on this computer"), /\\b(this|your) Mac\\b/.test(document.body.textContent)];`,
      );
      assert.deepEqual(words, ["Note files · read locally", true, false]);

      const { user, status } = await connectNotes(session);
      assert.ok(status.total_items >= 24, `the backend counts the notes: ${JSON.stringify(status)}`);
      const [backendPid, ...others] = backendsUsing(path.join(dirs.data, "quenloft"));
      assert.ok(backendPid, "the installed backend runs on the user's data folder");
      assert.deepEqual(others, [], "one backend only");
      for (const dir of ["quenloft", "quenloft/storage"]) {
        assert.equal(statSync(path.join(dirs.data, dir)).mode & 0o777, 0o700, `${dir} is owner-only`);
      }
      assert.match(readFileSync(path.join(dirs.data, "quenloft", "backend.log"), "utf8"), /listening on http:\/\/127\.0\.0\.1:8000/);
      await session.execute("document.activeElement?.blur();");
      await screenshot("linux-connect.png");

      // A run, then the chat page's drawer exports the bundle and the window says where it went.
      const run = await fetch(`${api}/v1/users/${user}/runs`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ skip_eval: true, skip_deploy: false }),
      });
      assert.ok(run.ok, `a run starts: ${run.status}`);
      const runStarted = Date.now();
      await waitFor(async () => (await fetch(`${api}/v1/models/${user}/export`, { method: "GET" })).ok, {
        what: "the model to be exportable",
        timeout: 120000,
        interval: 1000,
      });
      console.log(`run to an exportable model: ${Date.now() - runStarted} ms`);
      await session.request("POST", "/url", { url: "qnl://localhost/chat" });
      await waitFor(() => session.execute("return document.readyState === 'complete' && !!document.querySelector('.qnl-chat-gear');"), {
        what: "the chat page",
      });
      await clickWhenReady(session, ".qnl-chat-gear", "the settings button");
      const exportRow = await waitFor(
        () =>
          session
            .execute(`return [...document.querySelectorAll(".qnl-drawer-row")].findIndex((row) => row.textContent.includes("Export bundle") && !row.disabled);`)
            .then((i) => (i >= 0 ? i + 1 : 0)),
        { what: "the drawer's export row" },
      );
      // The drawer slides in: a click lands once it stands still.
      await clickWhenReady(session, `.qnl-drawer-row:nth-of-type(${exportRow})`, "the export row");
      const saved = path.join(dirs.home, "Downloads", "personal_model_bundle.zip");
      await waitFor(() => existsSync(saved) && statSync(saved).size > 0, { what: "the bundle in the download folder", timeout: 30000 });
      await sleep(1500);
      const after = await session.execute("return [location.href, !!document.querySelector('.qnl-drawer'), document.querySelector('.qnl-drawer-error')?.textContent ?? null];");
      assert.deepEqual(after, ["qnl://localhost/chat", true, null], "the drawer stays open after the export");
      // A blinking caret would never let two pictures agree.
      await session.execute("document.activeElement?.blur();");
      await screenshot("drawer-after-export.png");


      await quit(session, pid);
      session = null;
      await waitFor(() => !existsSync(`/proc/${backendPid}`), { what: "the backend it started to stop", timeout: 15000 });
      assert.equal(await answers(), false, "nothing answers on port 8000 after quitting");
    } finally {
      await cleanUp(session, path.join(dirs.data, "quenloft"));
      await driver.stop();
    }
  });

  test("a backend already running is used and left running", async () => {
    assert.equal(await answers(), false, "something already answers on port 8000");
    const dirs = await noteHome();
    const own = await mkdtemp(path.join(os.tmpdir(), "qnl-own-backend-"));
    const backend = spawn(backendProgram, ["--port", "8000", "--data-dir", path.join(own, "storage")], { stdio: "ignore" });
    const driver = await Driver.start(menuEnvironment(dirs));
    let session;
    try {
      await waitFor(answers, { what: "the developer's own backend" });
      session = await openConnect(driver);
      const pid = await applicationPid();
      const { status } = await connectNotes(session);
      assert.ok(status.total_items >= 24, `the running backend got the notes: ${JSON.stringify(status)}`);
      assert.equal(existsSync(path.join(dirs.data, "quenloft")), false, "no backend of the window's own");
      await quit(session, pid);
      session = null;
      await sleep(1000);
      assert.equal(backend.exitCode, null, "the running backend is still running");
      assert.ok(await answers(), "and still answers");
    } finally {
      await cleanUp(session, path.join(dirs.data, "quenloft"));
      await driver.stop();
      backend.kill("SIGTERM");
      if (backend.exitCode === null) await once(backend, "exit");
    }
  });
});
