// The kept conversation in the real window against the real qnl-backend: a chat comes back
// after quitting and reopening, "Train another" keeps it with a line where the new model took
// over, and a response edited on the eval page is what the next model answers there. The
// backend listens where the pages are built to find it, 127.0.0.1:8000, so the suite needs
// that port.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { startListening } from "../../../e2e/support/process.mjs";
import { api, API, appEnvironment, conversations, Driver, makeHome, sleep, startDisplay, waitFor, X } from "./harness.mjs";

const binary = process.env.QNL_DESKTOP;
const artifacts = process.env.QNL_WINDOW_ARTIFACTS;
if (!binary) throw new Error("QNL_DESKTOP must name the qnl-desktop executable");
// The backend of the same build as the window.
const backendBinary = process.env.QNL_BACKEND ?? path.resolve(path.dirname(binary), "../backend/qnl-backend");
const HOST = "qnl://localhost";

let display, x, backend, dirs, driver, session, user;

async function screenshot(name) {
  if (!artifacts) return;
  await mkdir(artifacts, { recursive: true });
  await x.screenshot(path.join(artifacts, name));
}

async function openWindow() {
  session = await driver.open(binary);
  await waitFor(async () => (await session.url()) === `${HOST}/welcome`, { what: "the start page" });
}

async function goTo(page) {
  await session.request("POST", "/url", { url: `${HOST}${page}` });
  await waitFor(() => session.execute("return document.readyState === 'complete' && !!window.__QNL_HOST__;"), { what: `${page} and its bridge` });
}

async function clickWhenThere(css, what) {
  const element = await waitFor(() => session.find(css).catch(() => null), { what });
  await session.click(element);
}

const mainWindow = async () => (await x.clients()).find((w) => w.type.includes("NORMAL") && !w.transientFor);

/** The chat list's rows as [role, text]: "user", "model" or "marker". */
function chatRows() {
  return session.execute(`return [...document.querySelectorAll('.qnl-chat-list > [data-role]')]
    .filter((row) => row.dataset.role !== 'pending')
    .map((row) => [row.dataset.role, row.textContent.trim()]);`);
}

/** Sends `text` from the chat's message box with real key presses; the reply's text once it is complete. */
async function say(text) {
  const before = (await chatRows()).length;
  await session.execute("document.querySelector('.qnl-chat-composer textarea').focus();");
  const main = await mainWindow();
  await x.type(main.id, text);
  await x.keys(main.id, "Return");
  const rows = await waitFor(
    async () => {
      const now = await chatRows();
      const streaming = await session.execute("return !!document.querySelector('[data-streaming]');");
      return now.length >= before + 2 && !streaming ? now : null;
    },
    { what: `the reply to "${text}"`, timeout: 30000 },
  );
  return rows.at(-1)[1];
}


/** Waits until run `job` of the user ends; its last event. */
async function runEnds(job) {
  const stream = await api("GET", `/v1/users/${encodeURIComponent(user)}/runs/${encodeURIComponent(job)}/events`);
  const events = stream
    .split("\n\n")
    .map((message) => message.split("\n").filter((line) => line.startsWith("data: ")).map((line) => line.slice(6)).join("\n"))
    .filter((data) => data.startsWith("{"))
    .map((data) => JSON.parse(data));
  return events.at(-1);
}

before(async () => {
  if (!existsSync(backendBinary)) throw new Error(`${backendBinary} not found: build qnl-backend, or point QNL_BACKEND at it`);
  dirs = await makeHome();
  backend = await startListening(backendBinary, ["--port", "8000", "--data-dir", path.join(dirs.root, "backend-storage")], {
    pattern: /listening on http:\/\/127\.0\.0\.1:8000/,
    what: "qnl-backend on 127.0.0.1:8000",
    timeoutMs: 20000,
    bothStreams: true,
  });
  display = await startDisplay();
  x = new X(display.display);
  driver = await Driver.start(appEnvironment(dirs, display.display, API));
  await openWindow();
  // The window's local identity is the user the backend keeps everything under.
  await goTo("/chat");
  user = await waitFor(() => session.execute("return localStorage.getItem('qnl.localUserId');"), { what: "the local identity" });
  await api("POST", `/v1/users/${encodeURIComponent(user)}/sources/items`, conversations(120));
  const started = JSON.parse(await api("POST", `/v1/users/${encodeURIComponent(user)}/runs`, {}));
  assert.equal((await runEnds(started.job_id)).status, "completed");
});

after(async () => {
  if (session) await session.close().catch(() => {});
  if (driver) await driver.stop();
  if (backend) await backend.stop();
  if (display) await display.stop();
});

describe("the kept conversation", () => {
  let earlier;

  test("train, chat, quit and reopen: the chat shows the earlier conversation", async () => {
    await goTo("/chat");
    await sleep(1000);
    const reply = await say("want to get pizza tonight?");
    assert.ok(reply.length > 0);
    earlier = await chatRows();
    assert.deepEqual(earlier, [
      ["user", "want to get pizza tonight?"],
      ["model", reply],
    ]);

    await session.close();
    await waitFor(async () => !(await mainWindow()), { what: "the window to close" });
    await openWindow();
    await clickWhenThere("a.qnl-welcome-chat", "the start page's way to the chat");
    await waitFor(async () => new URL(await session.url()).pathname === "/chat", { what: "the chat page" });
    await waitFor(async () => JSON.stringify(await chatRows()) === JSON.stringify(earlier), { what: "the earlier conversation" });
    await sleep(800);
    await screenshot("history-after-reopen.png");
  });

  test('"Train another" keeps the conversation and marks where the new model took over', async () => {
    await clickWhenThere("button.qnl-chat-gear", "the settings button");
    const trainAnother = await waitFor(
      () => session.execute("return [...document.querySelectorAll('.qnl-drawer-row')].some((row) => row.textContent.includes('Train another') && !row.disabled);") || null,
      { what: "Train another" },
    );
    assert.ok(trainAnother);
    await session.execute("[...document.querySelectorAll('.qnl-drawer-row')].find((row) => row.textContent.includes('Train another')).click();");
    await waitFor(async () => new URL(await session.url()).pathname === "/curate", { what: "the curate page of the new run" });
    const job = new URL(await session.url()).searchParams.get("job");
    assert.equal((await runEnds(job)).status, "completed");
    await goTo("/chat");
    const rows = await waitFor(
      async () => {
        const now = await chatRows();
        return now.length > earlier.length ? now : null;
      },
      { what: "the marker after the kept conversation" },
    );
    assert.deepEqual(rows.slice(0, earlier.length), earlier);
    assert.equal(rows.length, earlier.length + 1);
    assert.equal(rows.at(-1)[0], "marker");
    assert.match(rows.at(-1)[1], /^a new model took over · [A-Z][a-z]{2} \d{1,2}, \d{4}$/);
    await sleep(800);
    await screenshot("history-train-another-marker.png");
  });

  test("an edited eval response is the model's preferred reply there after the next run", async () => {
    await goTo("/eval");
    await clickWhenThere(".qnl-eval-edit", "Edit the response instead");
    const situation = await session.execute("return document.querySelector('.qnl-eval-situation').textContent;");
    const edited = "omg yes, pizza at the corner place, i am buying";
    const field = await waitFor(() => session.find(".qnl-eval-response-edit").catch(() => null), { what: "the response as a text field" });
    await session.request("POST", `/element/${field}/clear`, {});
    await session.execute("document.querySelector('.qnl-eval-response-edit').focus();");
    await x.type((await mainWindow()).id, edited);
    await sleep(300);
    await screenshot("history-eval-edit.png");
    await clickWhenThere(".qnl-eval-button-yes", "Send my version");
    await waitFor(async () => (await session.execute("return document.querySelector('.qnl-eval-count')?.textContent ?? '';")).startsWith("2 of") || null, {
      what: "the next prompt",
    });

    const started = JSON.parse(await api("POST", `/v1/users/${encodeURIComponent(user)}/runs`, {}));
    assert.equal((await runEnds(started.job_id)).status, "completed");
    await goTo("/chat");
    await waitFor(async () => (await chatRows()).length > 0 || null, { what: "the kept conversation" });
    // Chosen among candidates with some chance: the user's version most of the time.
    const replies = [];
    for (let i = 0; i < 3; i++) replies.push(await say(situation));
    await sleep(800);
    await screenshot("history-edited-reply.png");
    assert.ok(replies.filter((reply) => reply === edited).length >= 2, `replies to "${situation}": ${JSON.stringify(replies)}`);
  });
});
