// The real application window, driven through WebDriver: window settings, the page bridge,
// built-in permissions, native dialogs, link hand-off and persistent page storage.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  appEnvironment,
  Driver,
  makeHome,
  openedAddresses,
  sleep,
  startBackend,
  startDisplay,
  waitFor,
  X,
} from "./harness.mjs";

const binary = process.env.QNL_DESKTOP;
const artifacts = process.env.QNL_WINDOW_ARTIFACTS;
if (!binary) throw new Error("QNL_DESKTOP must name the qnl-desktop executable");

const START_URL = "qnl://localhost/welcome";

let display, x, backend, dirs, driver, session;

async function mainWindow() {
  const windows = await x.clients();
  const main = windows.find((w) => w.type.includes("NORMAL") && !w.transientFor);
  assert.ok(main, `no main window among ${JSON.stringify(windows)}`);
  return main;
}

async function dialogs() {
  return (await x.clients()).filter((w) => w.type.includes("DIALOG"));
}

/** Cancels whatever dialog a failed step left open, so the next step reaches the window. */
async function closeDialogs() {
  for (const dialog of await dialogs()) await x.keys(dialog.id, "Escape").catch(() => {});
  await waitFor(async () => (await dialogs()).length === 0, { what: "dialogs to close" });
}

/** The open dialogs, or null while there are none (for waitFor). */
async function someDialogs() {
  const open = await dialogs();
  return open.length > 0 ? open : null;
}

async function innerSize() {
  return session.execute("return [window.innerWidth, window.innerHeight];");
}

async function openSession() {
  session = await driver.open(binary);
  await waitFor(async () => (await session.url()) === START_URL, { what: "the start page" });
  await waitFor(() => session.execute("return document.readyState === 'complete' && !!window.__QNL_HOST__;"), {
    what: "the page and its bridge",
  });
}

/**
 * Waits until every finite page animation has finished and the page stopped changing for a
 * moment (pages add elements in stages), so a picture shows the settled page.
 */
async function settleAnimations() {
  const state = () =>
    session.execute(`const done = document.getAnimations().every(
        (a) => a.playState !== "running" || a.effect.getComputedTiming().iterations === Infinity);
      return done ? document.body.innerHTML : null;`);
  await waitFor(
    async () => {
      const first = await state();
      if (first === null) return false;
      await sleep(1500);
      return (await state()) === first;
    },
    { what: "the page's entrance animations", timeout: 30000 },
  );
}

async function screenshot(name) {
  if (!artifacts) return;
  await mkdir(artifacts, { recursive: true });
  await x.screenshot(path.join(artifacts, name));
}

before(async () => {
  dirs = await makeHome();
  display = await startDisplay();
  x = new X(display.display);
  backend = await startBackend(async (request) => {
    if (request.url.startsWith("/v1/users/slow/")) await sleep(2000);
    if (request.url.startsWith("/v1/users/fail/")) return { status: 500, body: '{"detail":"storage offline"}' };
    if (request.url.endsWith("/sources/upload")) return { status: 200, body: '{"raw_items_ingested":3}' };
    if (request.url.startsWith("/elsewhere")) {
      return { status: 200, type: "text/html", body: "<script>window.__QNL_HOST__ && window.__QNL_HOST__.invoke('ping')</script>" };
    }
    return { status: 200, body: "{}" };
  });
  driver = await Driver.start(appEnvironment(dirs, display.display, backend.url));
  await openSession();
});

after(async () => {
  if (session) await session.close().catch(() => {});
  if (driver) await driver.stop();
  if (backend) await backend.stop();
  if (display) await display.stop();
});

describe("window", () => {
  test("opens full screen on /welcome with the product title", async () => {
    assert.equal(await session.url(), START_URL);
    const main = await mainWindow();
    assert.equal(main.name, "Quenloft");
    assert.deepEqual(await x.iconSizes(main.id), ["32 x 32"], "the compiled-in window icon");
    assert.match(main.state, /_NET_WM_STATE_FULLSCREEN/);
    assert.deepEqual(await innerSize(), [display.width, display.height]);
    await settleAnimations();
    await screenshot("welcome.png");
  });
});

describe("start-up failure", () => {
  test("without a display the process stops with the fatal message", () => {
    const env = { ...appEnvironment(dirs, "", backend.url) };
    delete env.DISPLAY;
    const result = spawnSync(binary, [], { env, encoding: "utf8", timeout: 60000 });
    assert.equal(result.status, 1);
    assert.match(result.stderr, /running the application failed/);
  });
});

describe("host calls from the page", () => {
  const cases = [
    { name: "ping", command: "ping", args: undefined, ok: true, value: "pong" },
    { name: "ping ignores arguments", command: "ping", args: { anything: [1, 2] }, ok: true, value: "pong" },
    { name: "unknown command", command: "nope", args: {}, ok: false, value: "command nope not found" },
    {
      name: "argument error is a text",
      command: "ingest_mail",
      args: {},
      ok: false,
      value: "invalid args `userId` for command `ingest_mail`: missing required key userId",
    },
    // HOME holds no Messages folder: the error object arrives without a message key.
    { name: "not_found error object", command: "ingest_imessage", args: { userId: "u" }, ok: false, value: { kind: "not_found" } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const answer = await session.invoke(c.command, c.args);
      assert.deepEqual(answer, c.ok ? { ok: true, value: c.value } : { ok: false, error: c.value }, c.name);
    });
  }

  test("app_info names the package and the backend the host uses", async () => {
    const answer = await session.invoke("app_info");
    assert.equal(answer.ok, true);
    assert.equal(answer.value.name, "qnl-desktop");
    assert.equal(answer.value.backend_url, backend.url);
  });

  const ingests = [
    {
      name: "notes",
      command: "ingest_notes",
      args: () => ({ userId: "user 1" }),
      path: "/v1/users/user%201/sources/items",
      sent: /A long walk by the river this morning\./,
      report: (value) => assert.deepEqual(value, { source: "text", source_id: "notes", items_ingested: 1 }),
    },
  ];
  for (const c of ingests) {
    test(`an ingest of ${c.name} reaches the backend and answers its report`, async () => {
      const before = backend.requests.length;
      const answer = await session.invoke(c.command, c.args());
      assert.equal(answer.ok, true, `${c.name}: ${JSON.stringify(answer)}`);
      c.report(answer.value);
      const posts = backend.requests.slice(before).filter((r) => r.method === "POST");
      assert.deepEqual(posts.map((r) => r.url), [c.path], c.name);
      assert.match(posts[0].body, c.sent, c.name);
    });
  }

  test("a document the file dialog did not return is not read", async () => {
    const before = backend.requests.length;
    const answer = await session.invoke("ingest_documents", { userId: "user 1", paths: [dirs.pickedDocument] });
    assert.deepEqual(answer, {
      ok: false,
      error: { kind: "read_error", message: `${dirs.pickedDocument}: not chosen in the file dialog` },
    });
    assert.deepEqual(backend.requests.slice(before), []);
  });

  test("a failed ingest rejects with the CommandError object", async () => {
    const answer = await session.invoke("ingest_notes", { userId: "fail" });
    assert.equal(answer.ok, false);
    assert.equal(typeof answer.error, "object", JSON.stringify(answer));
    assert.deepEqual(Object.keys(answer.error).sort(), ["kind", "message"]);
    assert.equal(answer.error.kind, "http_error");
    assert.match(answer.error.message, /500/);
  });
});

describe("page requests", () => {
  const cases = [
    { name: "a page", method: "GET", path: "/welcome", status: 200, type: "text/html", body: /<html/i },
    { name: "a page with query", method: "GET", path: "/welcome/?from=test", status: 200, type: "text/html", body: /<html/i },
    { name: "a site-server path gets the landing page", method: "GET", path: "/api/auth/me", status: 200, type: "text/html", body: /<html/i },
    { name: "a POST is answered too", method: "POST", path: "/api/chat", status: 200, type: "text/html", body: /<html/i },
    { name: "an icon", method: "GET", path: "/favicon.ico", status: 200, type: "image/vnd.microsoft.icon", body: null },
    { name: "HEAD has no body", method: "HEAD", path: "/welcome", status: 200, type: "text/html", body: /^$/ },
  ];
  for (const c of cases) {
    test(`${c.name}: ${c.method} ${c.path}`, async () => {
      const answer = await session.request("POST", "/execute/async", {
        script: `const [method, path, done] = arguments;
          fetch(path, { method, body: method === "POST" ? '{"message":"hi"}' : undefined })
            .then(async (r) => done({ status: r.status, type: r.headers.get("content-type"), body: await r.text() }),
                  (e) => done({ error: String(e) }));`,
        args: [c.method, c.path],
      });
      assert.equal(answer.status, c.status, `${c.name}: ${JSON.stringify(answer).slice(0, 200)}`);
      assert.equal(answer.type, c.type, c.name);
      if (c.body) assert.match(answer.body, c.body, c.name);
    });
  }

  test("the backend is reachable from a page, which it sees as the host origin", async () => {
    const answer = await session.request("POST", "/execute/async", {
      script: `const [url, done] = arguments;
        fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body: "{}" })
          .then((r) => done(r.status), (e) => done(String(e)));`,
      args: [`${backend.url}/v1/users/page/runs`],
    });
    assert.equal(answer, 200);
    const seen = backend.requests.filter((r) => r.url === "/v1/users/page/runs" && r.method === "POST");
    assert.equal(seen.length, 1);
    assert.equal(seen[0].headers.origin, "qnl://localhost");
  });
});

describe("other origins", () => {
  test("the window never shows a page of another origin, so it never reaches the bridge", async () => {
    const target = `${backend.url}/elsewhere/page.html`;
    await session.execute("window.location.href = arguments[0];", target);
    await session.execute(
      "const frame = document.createElement('iframe'); frame.src = arguments[0]; document.body.appendChild(frame);",
      `${backend.url}/elsewhere/frame.html`,
    );
    await sleep(1500);
    assert.equal(await session.url(), START_URL);
    assert.deepEqual(
      backend.requests.filter((r) => r.url.startsWith("/elsewhere")).map((r) => r.url),
      [],
      "no document of another origin was even requested",
    );
    assert.deepEqual(await openedAddresses(dirs), [], "a scripted navigation is not handed to the system");
    await session.execute("document.querySelectorAll('iframe').forEach((f) => f.remove());");
  });

  test("window.open opens nothing", async () => {
    const windowsBefore = (await x.clients()).length;
    await session.execute("window.open(arguments[0]);", "https://example.test/popup");
    await sleep(800);
    assert.equal((await x.clients()).length, windowsBefore);
    assert.deepEqual(await openedAddresses(dirs), []);
  });
});

describe("built-in features", () => {
  const denied = [
    { name: "creating a window", command: "plugin:window|create", args: { label: "second" } },
    { name: "reading a file", command: "plugin:fs|read_text_file", args: { path: "/etc/passwd" } },
    { name: "an unknown built-in", command: "plugin:nothing|here", args: {} },
  ];
  for (const c of denied) {
    test(`denied: ${c.name}`, async () => {
      const windowsBefore = await x.clients();
      const answer = await session.invoke(c.command, c.args);
      assert.deepEqual(answer, { ok: false, error: `command ${c.command} not allowed` }, c.name);
      await sleep(300);
      assert.equal((await x.clients()).length, windowsBefore.length, `${c.name}: no window opened`);
    });
  }

  const scoped = [
    { name: "opener refuses ftp", command: "plugin:opener|open_url", args: { url: "ftp://example.test/file" } },
    { name: "shell open refuses a bare scheme", command: "plugin:shell|open", args: { path: "https://" } },
    { name: "shell open refuses file addresses", command: "plugin:shell|open", args: { path: "file:///etc/passwd" } },
  ];
  for (const c of scoped) {
    test(`scope: ${c.name}`, async () => {
      const before = await openedAddresses(dirs);
      const answer = await session.invoke(c.command, c.args);
      assert.equal(answer.ok, false, c.name);
      assert.match(answer.error, /^not allowed to open /, c.name);
      await sleep(300);
      assert.deepEqual(await openedAddresses(dirs), before, `${c.name}: nothing handed to the system`);
    });
  }

  const openers = [
    { name: "URL opener", command: "plugin:opener|open_url", args: { url: "https://example.test/opened?x=1" } },
    { name: "shell link opening", command: "plugin:shell|open", args: { path: "mailto:someone@example.test" } },
  ];
  for (const c of openers) {
    test(`allowed: ${c.name} hands the address to the system handler`, async () => {
      const before = await openedAddresses(dirs);
      const answer = await session.invoke(c.command, c.args);
      assert.deepEqual(answer, { ok: true, value: null }, c.name);
      const address = c.args.url ?? c.args.path;
      const opened = await waitFor(async () => {
        const now = await openedAddresses(dirs);
        return now.length > before.length && now;
      }, { what: `the handler to receive ${address}` });
      assert.deepEqual(opened.slice(before.length), [address], c.name);
    });
  }

  test("the file-open dialog is allowed and answers the picked paths", async () => {
    await session.startInvoke("pick", "plugin:dialog|open", {
      multiple: true,
      filters: [{ name: "Documents", extensions: ["pdf", "docx", "txt", "md"] }],
    });
    const [dialog] = await waitFor(someDialogs, { what: "the file dialog" });
    try {
      // The location entry first: typed into the file list, the first keys only open it.
      await sleep(1000);
      await x.keys(dialog.id, "ctrl+l");
      await sleep(1500);
      await x.keys(dialog.id, "ctrl+a");
      await x.type(dialog.id, dirs.pickedDocument);
      await sleep(1000);
      await x.keys(dialog.id, "Return");
      const answer = await waitFor(() => session.callResult("pick"), { what: "the dialog's answer", timeout: 30000 });
      assert.deepEqual(answer, { ok: true, value: [dirs.pickedDocument] });
      assert.deepEqual(await dialogs(), []);

      // Once picked, the document may be read and uploaded.
      const before = backend.requests.length;
      const ingest = await session.invoke("ingest_documents", { userId: "user 1", paths: [dirs.pickedDocument] });
      assert.equal(ingest.ok, true, JSON.stringify(ingest));
      assert.equal(ingest.value.source, "document");
      assert.equal(typeof ingest.value.source_id, "string");
      assert.equal(ingest.value.items_ingested, 3);
      const posts = backend.requests.slice(before).filter((r) => r.method === "POST");
      assert.deepEqual(posts.map((r) => r.url), ["/v1/users/user%201/sources/upload"]);
      assert.match(posts[0].body, /Dear reader, this is a letter\./);
    } finally {
      await closeDialogs();
    }
  });

  test("a cancelled file-open dialog answers null", async () => {
    await session.startInvoke("cancel", "plugin:dialog|open", { multiple: true });
    const [dialog] = await waitFor(someDialogs, { what: "the file dialog" });
    await x.keys(dialog.id, "Escape");
    const answer = await waitFor(() => session.callResult("cancel"), { what: "the dialog's answer", timeout: 30000 });
    assert.deepEqual(answer, { ok: true, value: null });
  });
});

describe("native dialogs", () => {
  const cases = [
    { name: "alert", script: "return alert(arguments[0]);", text: "x", key: "Return", result: null },
    { name: "confirm accepted", script: "return confirm(arguments[0]);", text: "Continue?", key: "Return", result: true },
    { name: "confirm refused", script: "return confirm(arguments[0]);", text: "Continue?", key: "Escape", result: false },
  ];
  for (const c of cases) {
    test(`${c.name} shows a native dialog with the text`, async () => {
      await session.execute(
        `const [script, text] = arguments;
         window.__dialog = undefined;
         setTimeout(() => { window.__dialog = { value: new Function(script)(text) ?? null }; }, 0);`,
        c.script,
        c.text,
      );
      const [dialog] = await waitFor(someDialogs, { what: `the ${c.name} dialog` });
      const main = await mainWindow();
      assert.equal(dialog.transientFor.replace(/^window id # /, ""), main.id, "the dialog belongs to the window");
      assert.equal(await session.alertText(), c.text);
      if (c.name === "alert") await screenshot("alert.png");
      await x.keys(dialog.id, c.key);
      const outcome = await waitFor(() => session.execute("return window.__dialog || null;"), { what: "the page to resume" });
      assert.deepEqual(outcome, { value: c.result }, c.name);
    });
  }
});

describe("links", () => {
  const cases = [
    { name: "target=_blank https link", href: "https://example.test/read?x=1", target: "_blank" },
    { name: "mailto link", href: "mailto:someone@example.test", target: "" },
  ];
  for (const c of cases) {
    test(`${c.name} goes to the system handler while the page stays`, async () => {
      const before = await openedAddresses(dirs);
      const windowsBefore = (await x.clients()).length;
      await session.execute(
        `const link = document.createElement('a');
         link.id = 'probe-link'; link.href = arguments[0]; link.textContent = 'probe';
         if (arguments[1]) link.target = arguments[1];
         Object.assign(link.style, { position: 'fixed', top: '10px', left: '10px', zIndex: 99999, fontSize: '24px' });
         document.body.appendChild(link);`,
        c.href,
        c.target,
      );
      await session.click(await session.find("#probe-link"));
      const opened = await waitFor(async () => {
        const now = await openedAddresses(dirs);
        return now.length > before.length && now;
      }, { what: `the handler to receive ${c.href}` });
      assert.deepEqual(opened.slice(before.length), [c.href], c.name);
      assert.equal(await session.url(), START_URL);
      assert.equal((await x.clients()).length, windowsBefore);
      await session.execute("document.getElementById('probe-link').remove();");
    });
  }
});

describe("window geometry", () => {
  test("leaving full screen gives 1440×900, and it cannot be made smaller than 1024×720", async () => {
    await closeDialogs();
    const main = await mainWindow();
    await x.keys(main.id, "F11");
    await waitFor(async () => !(await mainWindow()).state.includes("FULLSCREEN"), { what: "full screen to end", timeout: 20000 });
    await waitFor(async () => (await innerSize())[0] === 1440, { what: "the default width" });
    assert.deepEqual(await innerSize(), [1440, 900]);
    await x.resize(main.id, 800, 600);
    await sleep(500);
    assert.deepEqual(await innerSize(), [1024, 720]);
    await x.resize(main.id, 1440, 900);
  });
});

describe("page storage", () => {
  test("the connect page, and qnl.localUserId surviving a restart", async () => {
    await session.execute("window.location.href = '/connect';");
    await waitFor(async () => (await session.url()).startsWith("qnl://localhost/connect"), { what: "the connect page" });
    await waitFor(() => session.execute("return document.readyState === 'complete';"), { what: "the connect page to load" });
    // The page makes the id with the web platform's UUID generator, which exists only in a
    // secure context: the host scheme must count as one.
    const id = await waitFor(() => session.execute("return localStorage.getItem('qnl.localUserId');"), {
      what: "the page's local user id",
    });
    assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await settleAnimations();
    await screenshot("connect.png");

    // Closing with a call still on its way: the process answers it and exits on its own.
    const { pid } = await mainWindow();
    await session.startInvoke("slow", "ingest_notes", { userId: "slow" });
    await waitFor(() => backend.requests.some((r) => r.url.startsWith("/v1/users/slow/")), { what: "the slow ingest" });
    await session.close();
    await waitFor(async () => (await x.clients()).length === 0, { what: "the window to close" });
    await waitFor(() => !existsSync(`/proc/${pid}`), { what: "the first process to exit" });

    await openSession();
    assert.equal(await session.execute("return localStorage.getItem('qnl.localUserId');"), id);
  });
});
