// The Linux build's own sources in the real window: Mail from a Thunderbird profile, and chat
// exports picked in the native file dialog, the "Which one is you?" question, the stored
// counts and Remove. The backend is a stand-in that answers the status from what it was sent.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { writeUnder } from "../../../e2e/support/home.mjs";
import { appEnvironment, Driver, makeHome, sleep, startBackend, startDisplay, waitFor, X } from "./harness.mjs";

const binary = process.env.QNL_DESKTOP;
const artifacts = process.env.QNL_WINDOW_ARTIFACTS;
if (!binary) throw new Error("QNL_DESKTOP must name the qnl-desktop executable");

const NNBSP = "\u202f";
const LRM = "\u200e";
const WHATSAPP_ANDROID =
  "31/12/2022, 22:15 - Messages and calls are end-to-end encrypted. No one outside of this chat, not even WhatsApp, can read or listen to them. Tap to learn more.\r\n" +
  "31/12/2022, 22:15 - Bob Example: Happy new year!\r\n" +
  "31/12/2022, 22:16 - Ann Example: You too!\r\nSee you tomorrow?\r\n" +
  "01/01/2023, 09:02 - Bob Example: <Media omitted>\r\n" +
  "01/01/2023, 09:05 - Ann Example: Yes, noon works\r\n";
const WHATSAPP_IPHONE =
  `[1/2/23, 8:15:09${NNBSP}PM] Cara Lind: Did the parcel arrive?\n` +
  `${LRM}[1/2/23, 8:16:00${NNBSP}PM] Cara Lind: ${LRM}image omitted\n` +
  `[1/2/23, 8:20:41${NNBSP}PM] Ann Example: It did, thank you!\n`;
const TELEGRAM = JSON.stringify({
  name: "Dev Okafor",
  type: "personal_chat",
  id: 42,
  messages: [
    { id: 1, type: "message", date: "2023-01-05T10:15:00", date_unixtime: "1672913700", from: "Dev Okafor", from_id: "user42", text: "Did you see the pictures?" },
    { id: 2, type: "message", date: "2023-01-05T10:16:30", date_unixtime: "1672913790", from: "Ann Example", from_id: "user1", text: ["Yes, ", { type: "bold", text: "loved" }, " them"] },
  ],
});

// A Thunderbird profile as the client writes it: profiles.ini, prefs.js and the Sent mbox.
function writeThunderbird(home) {
  const profile = ".thunderbird/w1nd0w.default-release";
  writeUnder(home, ".thunderbird/profiles.ini", `[Profile0]\nName=default-release\nIsRelative=1\nPath=w1nd0w.default-release\nDefault=1\n`);
  writeUnder(
    home,
    `${profile}/prefs.js`,
    'user_pref("mail.identity.id1.fcc_folder", "mailbox://nobody@Local%20Folders/Sent");\n' +
      'user_pref("mail.server.server1.directory-rel", "[ProfD]Mail/Local Folders");\n',
  );
  const mail = (n, subject, body) =>
    `From - Tue Jan  2 09:00:0${n} 2024\nFrom: Ann Example <ann@example.org>\nTo: lena@example.org\nSubject: ${subject}\n` +
    `Date: Tue, 02 Jan 2024 10:00:0${n} +0100\nMessage-ID: <w${n}@example.org>\n\n${body}\n\n`;
  writeUnder(home, `${profile}/Mail/Local Folders/Sent`, mail(1, "Quarterly figures", "The figures are attached.") + mail(2, "Site visit", "Friday works."));
}

let display, x, backend, dirs, driver, session, exportsDir;

async function screenshot(name) {
  if (!artifacts) return;
  await mkdir(artifacts, { recursive: true });
  await x.screenshot(path.join(artifacts, name));
}

async function dialogs() {
  return (await x.clients()).filter((w) => w.type.includes("DIALOG"));
}

async function someDialogs() {
  const open = await dialogs();
  return open.length > 0 ? open : null;
}

const cardState = (id) => session.execute(`return document.querySelector('[data-card="${id}"]')?.dataset.state ?? null;`);
const cardCount = (id) =>
  session.execute(`return document.querySelector('[data-card="${id}"] .qnl-source-count')?.textContent ?? null;`);
const press = async (css) => session.click(await session.find(css));

// The items stored per kind: what was posted, less the kinds deleted since.
function breakdown() {
  const counts = new Map();
  for (const request of backend.requests) {
    if (request.method === "POST" && request.url.endsWith("/sources/items")) {
      const { kind, items } = JSON.parse(request.body);
      counts.set(kind, (counts.get(kind) ?? 0) + items.length);
    }
    if (request.method === "DELETE") counts.delete(decodeURIComponent(request.url.split("/").pop()));
  }
  return { raw_source_breakdown: [...counts].map(([kind, item_count]) => ({ kind, item_count })) };
}

before(async () => {
  dirs = await makeHome();
  writeThunderbird(dirs.home);
  exportsDir = path.join(dirs.home, "Chat exports");
  writeUnder(exportsDir, "WhatsApp Chat with Bob Example.txt", WHATSAPP_ANDROID);
  writeUnder(exportsDir, "WhatsApp Chat - Cara Lind.txt", WHATSAPP_IPHONE);
  writeUnder(exportsDir, "result.json", TELEGRAM);
  display = await startDisplay();
  x = new X(display.display);
  backend = await startBackend(async (request) => {
    if (request.url.endsWith("/status")) return { status: 200, body: JSON.stringify(breakdown()) };
    if (request.url.endsWith("/sources/items")) return { status: 200, body: JSON.stringify({ accepted: JSON.parse(request.body).items.length }) };
    if (request.method === "DELETE") return { status: 200, body: '{"removed":{"items":1},"job_id":null}' };
    return { status: 200, body: "{}" };
  });
  driver = await Driver.start(appEnvironment(dirs, display.display, backend.url));
  session = await driver.open(binary);
  await waitFor(() => session.execute("return document.readyState === 'complete' && !!window.__QNL_HOST__;"), { what: "the first page" });
  await session.execute("window.location.href = '/connect';");
  await waitFor(async () => (await session.url()).startsWith("qnl://localhost/connect"), { what: "the connect page" });
  await waitFor(() => session.execute("return document.querySelectorAll('[data-card]').length === 5;"), { what: "the five cards" });
  // The pages reach the backend at the address compiled into them; here that is the stand-in.
  await session.execute(
    `const [from, to] = arguments; const original = window.fetch.bind(window);
     window.fetch = (input, init) => original(String(input).replace(from, to), init);`,
    "http://127.0.0.1:8000",
    backend.url,
  );
});

after(async () => {
  if (session) await session.close().catch(() => {});
  if (driver) await driver.stop();
  if (backend) await backend.stop();
  if (display) await display.stop();
});

describe("the Linux build's sources in the window", () => {
  test("Mail reads the Thunderbird profile's sent mail and shows what is stored", async () => {
    await sleep(1500);
    await screenshot("connect-linux.png");
    await press('[data-card="mail"] button');
    await waitFor(async () => (await cardState("mail")) === "connected", { what: "Mail to connect", timeout: 30000 });
    await waitFor(async () => (await cardCount("mail")) === "2 items stored", { what: "the Mail count" });
    const [batch] = backend.requests.filter((r) => r.method === "POST" && r.url.endsWith("/sources/items"));
    const sent = JSON.parse(batch.body);
    assert.equal(sent.kind, "email_mbox");
    assert.deepEqual(sent.items.map((item) => item.subject).sort(), ["Quarterly figures", "Site visit"]);
    await screenshot("connect-mail-connected.png");
  });

  test("Chats: three exports picked in the file dialog, Which one is you?, the counts, Remove", async () => {
    await press('[data-card="chats"] button');
    const [dialog] = await waitFor(someDialogs, { what: "the file dialog" });
    // Into the folder through the location entry, then every file of its list.
    await sleep(1000);
    await x.keys(dialog.id, "ctrl+l");
    await sleep(1000);
    await x.type(dialog.id, `${exportsDir}/`);
    await sleep(800);
    await x.keys(dialog.id, "Return");
    await sleep(1500);
    await screenshot("chats-file-dialog.png");
    await x.keys(dialog.id, "ctrl+a");
    await sleep(500);
    await screenshot("chats-file-dialog-selected.png");
    await x.keys(dialog.id, "Return");
    await waitFor(async () => (await dialogs()).length === 0, { what: "the file dialog to close", timeout: 15000 });

    const names = await waitFor(
      () => session.execute(`const list = [...document.querySelectorAll('.qnl-who-name')];
        return list.length ? list.map((n) => [n.textContent, n.querySelector('input').checked]) : null;`),
      { what: "Which one is you?", timeout: 30000 },
    );
    assert.deepEqual(names, [
      ["Ann Example4 messages", true],
      ["Bob Example1 message", false],
      ["Cara Lind1 message", false],
      ["Dev Okafor1 message", false],
    ]);
    await sleep(800);
    await screenshot("chats-who-is-me.png");
    await press(".qnl-who button[type=submit]");
    await waitFor(async () => (await cardState("chats")) === "connected", { what: "Chats to connect", timeout: 30000 });
    await waitFor(async () => (await cardCount("chats")) === "7 items stored", { what: "the Chats count" });
    assert.equal(await session.execute("return document.querySelector('.qnl-removed')?.textContent;"), "7 messages from 3 chats read.");
    const kinds = backend.requests
      .filter((r) => r.method === "POST" && r.url.endsWith("/sources/items"))
      .map((r) => JSON.parse(r.body).kind);
    assert.deepEqual(kinds.sort(), ["email_mbox", "telegram", "whatsapp", "whatsapp"]);
    await screenshot("chats-connected.png");

    // Remove asks in the window's own dialog, then deletes the chats' kinds.
    await session.execute("setTimeout(() => document.querySelector('[data-card=\"chats\"] .qnl-source-remove').click(), 0);");
    const [confirm] = await waitFor(someDialogs, { what: "the Remove question" });
    assert.match(await session.alertText(), /^Remove Chats\? The 7 items stored from Chats will be deleted now/);
    await x.keys(confirm.id, "Return");
    await waitFor(async () => (await cardState("chats")) === "idle", { what: "Chats to be removed", timeout: 30000 });
    const deleted = backend.requests.filter((r) => r.method === "DELETE").map((r) => decodeURIComponent(r.url.split("/").pop()));
    assert.deepEqual(deleted.sort(), ["telegram", "whatsapp"]);
    assert.equal(await cardCount("mail"), "2 items stored");
    await sleep(800);
    await screenshot("chats-removed.png");
  });
});
