// The ways back to the model in the real window: from the start page, from the connect page
// that "Manage sources" opens, after signing out; folders of documents from the dialog; the
// saved-file bar over the chat. The backend answers that the user has a trained model; it
// listens where the pages are built to find it, 127.0.0.1:8000, so the suite needs that port.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { appEnvironment, Driver, makeHome, sleep, startBackend, startDisplay, waitFor, X } from "./harness.mjs";

const binary = process.env.QNL_DESKTOP;
const artifacts = process.env.QNL_WINDOW_ARTIFACTS;
if (!binary) throw new Error("QNL_DESKTOP must name the qnl-desktop executable");

const HOST = "qnl://localhost";
const completed = JSON.stringify({ raw_source_breakdown: [{ kind: "text", item_count: 2 }], total_items: 2, latest_run: { job_id: "job-1", state: "completed" } });

let display, x, backend, dirs, driver, session, folder;

async function screenshot(name) {
  if (!artifacts) return;
  await mkdir(artifacts, { recursive: true });
  await x.screenshot(path.join(artifacts, name));
}

const pathname = async () => new URL(await session.url()).pathname;

async function goTo(page) {
  await session.request("POST", "/url", { url: `${HOST}${page}` });
  await waitFor(() => session.execute("return document.readyState === 'complete' && !!window.__QNL_HOST__;"), { what: `${page} and its bridge` });
}

/** Clicks the first element matching `css` once it is there (it may appear after a request). */
async function clickWhenThere(css, what) {
  const element = await waitFor(() => session.find(css).catch(() => null), { what });
  await session.click(element);
}

async function dialogs() {
  return (await x.clients()).filter((w) => w.type.includes("DIALOG"));
}

before(async () => {
  dirs = await makeHome();
  folder = path.join(dirs.home, "Writing");
  for (const [name, text] of [
    ["a.md", "# A letter\nWritten by hand."],
    ["drafts/b.txt", "A second letter."],
    ["photo.png", "not a document"],
  ]) {
    await mkdir(path.dirname(path.join(folder, name)), { recursive: true });
    await writeFile(path.join(folder, name), text);
  }
  display = await startDisplay();
  x = new X(display.display);
  backend = await startBackend((request) => {
    if (request.url.endsWith("/status")) return { status: 200, body: completed };
    if (request.url.endsWith("/sources/upload")) return { status: 200, body: '{"raw_items_ingested":1}' };
    if (request.url.startsWith("/v1/models/")) return { status: 200, type: "application/zip", body: "PK\u0005\u0006" + "\0".repeat(18) };
    return { status: 200, body: "{}" };
  }, { port: 8000 });
  driver = await Driver.start(appEnvironment(dirs, display.display, backend.url));
  session = await driver.open(binary);
  await waitFor(async () => (await session.url()) === `${HOST}/welcome`, { what: "the start page" });
});

after(async () => {
  if (session) await session.close().catch(() => {});
  if (driver) await driver.stop();
  if (backend) await backend.stop();
  if (display) await display.stop();
});

describe("the way back to the model", () => {
  test("the start page offers the chat beside Begin, one click away", async () => {
    await waitFor(() => session.find("a.qnl-welcome-chat").catch(() => null), { what: "the start page's way to the chat" });
    await sleep(9000); // "Begin" fades in after 7.5 s: the picture shows both
    await screenshot("ways-welcome-with-model.png");
    await clickWhenThere("a.qnl-welcome-chat", "the start page's way to the chat");
    await waitFor(async () => (await pathname()) === "/chat", { what: "the chat" });
  });

  test("Manage sources leads to the connect page and from there back to the chat", async () => {
    await goTo("/chat");
    await clickWhenThere("button[aria-label='Settings']", "the settings button");
    await sleep(800); // the drawer slides in
    await clickWhenThere("button.qnl-drawer-row", "Manage sources");
    await waitFor(async () => (await pathname()) === "/connect", { what: "the connect page" });
    await waitFor(() => session.find("a.qnl-connect-back").catch(() => null), { what: "the way back" });
    await sleep(1500);
    await screenshot("ways-connect-back-to-chat.png");
    await clickWhenThere("a.qnl-connect-back", "the way back");
    await waitFor(async () => (await pathname()) === "/chat", { what: "the chat again" });
  });

  test("sign-out leads to the start page, which still leads to the model", async () => {
    await goTo("/chat");
    const userId = await session.execute("return localStorage.getItem('qnl.localUserId');");
    await clickWhenThere("button[aria-label='Settings']", "the settings button");
    await sleep(800); // the drawer slides in
    await clickWhenThere("button.qnl-signout", "Sign out");
    await waitFor(async () => (await pathname()) === "/welcome", { what: "the start page" });
    await waitFor(() => session.find("a.qnl-welcome-chat").catch(() => null), { what: "the way to the chat" });
    assert.equal(await session.execute("return localStorage.getItem('qnl.localUserId');"), userId, "the identity is kept");
    await sleep(7000);
    await screenshot("ways-after-sign-out.png");
  });

  test("inside the window the site pages lead back and offer no download", async () => {
    await goTo("/download");
    await sleep(3500);
    const text = await session.execute("return document.body.innerText;");
    assert.doesNotMatch(text, /\.dmg/);
    assert.match(text, /Back to the app/);
    await screenshot("ways-download-in-window.png");
    await goTo("/");
    await sleep(5000);
    assert.doesNotMatch(await session.execute("return document.body.innerText;"), /Download for Mac/);
    await screenshot("ways-landing-in-window.png");
  });
});

describe("documents", () => {
  test("a folder picked in the dialog gives the documents in it", async () => {
    await goTo("/connect");
    const before = backend.requests.length;
    await clickWhenThere("button.qnl-source-folder", "Folder…");
    const [dialog] = await waitFor(async () => {
      const open = await dialogs();
      return open.length > 0 ? open : null;
    }, { what: "the folder dialog" });
    // From the home folder (the dialog opens on "Recent", where a typed name is not taken), the
    // folder's name in the location entry; its completion (a selected "/") is dropped.
    await sleep(1000);
    await x.keys(dialog.id, "alt+Home");
    await sleep(1500);
    await x.keys(dialog.id, "ctrl+l");
    await sleep(1000);
    await x.type(dialog.id, path.basename(folder));
    await sleep(1000);
    await x.keys(dialog.id, "Delete");
    await sleep(500);
    await screenshot("ways-folder-dialog.png");
    await x.keys(dialog.id, "alt+o");
    try {
      await waitFor(() => session.execute("return document.querySelector(\"[data-card='documents']\").dataset.state === 'connected';"), {
        what: "the Documents card to connect",
        timeout: 30000,
      });
    } finally {
      for (const open of await dialogs()) await x.keys(open.id, "Escape").catch(() => {});
    }
    const uploads = backend.requests.slice(before).filter((r) => r.url.endsWith("/sources/upload"));
    assert.deepEqual(uploads.map((r) => /filename="([^"]+)"/.exec(r.body)?.[1]), ["a.md", "b.txt"]);
    await sleep(1000);
    await screenshot("ways-folder-ingested.png");
  });
});

describe("the saved-file bar", () => {
  test("floats over the chat without resizing it and goes with the page", async () => {
    await goTo("/chat");
    const height = await session.execute("return window.innerHeight;");
    await clickWhenThere("button[aria-label='Settings']", "the settings button");
    await sleep(800); // the drawer slides in
    const rows = await waitFor(async () => {
      const found = await session.request("POST", "/elements", { using: "css selector", value: "button.qnl-drawer-row" });
      return found.length === 3 ? found : null;
    }, { what: "the drawer rows" });
    await session.click(Object.values(rows[2])[0]);
    await waitFor(async () => (await import("node:fs")).existsSync(path.join(dirs.home, "Downloads", "personal_model_bundle.zip")), {
      what: "the bundle in Downloads",
    });
    await sleep(1500);
    assert.equal(await session.execute("return window.innerHeight;"), height, "the page keeps its height");
    await screenshot("ways-saved-file-bar.png");

    // "Open Folder" (at the bar's right end) gives the keys back to the page, to the message box.
    await session.execute("document.querySelector('.qnl-drawer-veil').click();");
    await sleep(500);
    await session.execute("document.querySelector('.qnl-chat-composer textarea').focus();");
    await x.tool("mousemove", "--sync", String(display.width - 115), "22");
    await x.tool("click", "1");
    await sleep(1000);
    await screenshot("ways-saved-file-bar-opened.png");
    const main = (await x.clients()).find((w) => w.type.includes("NORMAL") && !w.transientFor);
    await x.type(main.id, "typed on");
    assert.equal(await session.execute("return document.querySelector('.qnl-chat-composer textarea').value;"), "typed on");
    await goTo("/connect");
    await sleep(1500);
    await screenshot("ways-saved-file-bar-gone.png");
  });
});

describe("motion while nobody looks", () => {
  test("a minimised window pauses the pulse, and shown again it goes on", async () => {
    await goTo("/welcome");
    const main = (await x.clients()).find((w) => w.type.includes("NORMAL") && !w.transientFor);
    const paused = () => session.execute("return document.visibilityState === 'hidden' && document.documentElement.hasAttribute('data-qnl-hidden');");
    assert.equal(await paused(), false);
    await x.tool("windowminimize", "--sync", main.id);
    await waitFor(paused, { what: "the page to be hidden and its motion paused" });
    await x.tool("windowactivate", "--sync", main.id);
    await waitFor(async () => !(await paused()), { what: "the page to show again" });
  });
});
