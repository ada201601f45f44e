// The connect page, outside the host (the web site) and inside it (real host commands
// against a fixture home, the fake backend receiving what they send).
import type { Page } from "@playwright/test";
import { expect as baseExpect, holdClock, settlePage, test } from "../support/fixtures.ts";
import { TELEGRAM_CHAT, WHATSAPP_ANDROID, WHATSAPP_IPHONE } from "../support/chat-exports.ts";
import type { FakeBackend } from "../support/fake-backend.ts";
import { rejects, resolves } from "../support/host-bridge.ts";

// Real host commands start a process each; a busy machine needs more than the default wait.
const expect = baseExpect.configure({ timeout: 15_000 });

const denied = { chat_db_exists: true, can_read: false, message_count: null, error: "permission_denied" };
const readable = { chat_db_exists: true, can_read: true, message_count: 1, error: null };

// Outside the host the identity comes from the site server; this stands in for it.
async function signIn(page: Page, qnlUserId: string): Promise<void> {
  await page.route("**/api/auth/me", (route) =>
    route.fulfill({ json: { id: "site-1", email: "someone@example.org", qnlUserId } }),
  );
}

const card = (page: Page, id: string) => page.locator(`[data-card="${id}"]`);
const footer = (page: Page) => page.locator(".qnl-connect-count");
const toast = (page: Page) => page.getByRole("alert");

// The id that the page made up inside the host (its local identity).
const localUserId = (page: Page) => page.evaluate(() => localStorage.getItem("qnl.localUserId") ?? "");

test.describe("connect page outside the host", () => {
  test("shows the Linux build's five cards, and each connects on its first press without any command", async ({ page, backend, shot }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/connect");
    await expect(page).toHaveTitle("The Quenloft");
    const cards = page.locator("[data-card]");
    // The pages under test are the Linux build's: Mail after Notes, Chats at the end.
    await expect(cards.locator(".qnl-source-name")).toHaveText(["Messages", "Notes", "Mail", "Documents", "Chats"]);
    await expect(cards.locator(".qnl-source-detail")).toHaveText([
      "Read locally · last 24 months",
      "Note files · read locally",
      "Sent mail · Thunderbird, Evolution, Maildir",
      "Drag in, or pick a folder",
      "WhatsApp, Telegram or a Mac's Messages · pick the exported files",
    ]);
    await expect(cards.locator("button")).toHaveText(["Connect", "Connect", "Connect", "Add", "Add"]);
    await expect(footer(page)).toHaveText("Connect at least one to continue.");
    await expect(page.getByRole("button", { name: "Continue" })).toBeDisabled();
    await shot("connect-page");

    const presses = ["Connect Messages", "Connect Notes", "Connect Mail", "Add Documents", "Add Chats"];
    for (const [index, name] of presses.entries()) {
      await page.getByRole("button", { name }).click();
      await expect(footer(page)).toHaveText(`${index + 1} connected.`);
    }
    for (const id of ["messages", "notes", "mail", "documents", "chats"]) await expect(card(page, id)).toHaveAttribute("data-state", "connected");
    await expect(page.getByRole("button", { name: "Continue" })).toBeEnabled();
    // No host here, and nothing was asked of the backend but the (userless) page itself.
    expect(await page.evaluate(() => "__QNL_HOST__" in window)).toBe(false);
    expect(backend.requests).toEqual([]);
    await shot("connect-page-connected");
  });

  test("Continue starts a real run and opens the curate page with both values encoded", async ({ page, backend }) => {
    const userId = "ana maría/1?";
    const jobId = "job 7/α&x";
    await signIn(page, userId);
    backend.on("POST /v1/users/:user/runs", { json: { job_id: jobId } });
    await page.goto("/connect");
    await page.getByRole("button", { name: "Connect Notes" }).click();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.waitForURL(/\/curate\?/);
    expect(new URL(page.url()).search).toBe(`?job=${encodeURIComponent(jobId)}&user=${encodeURIComponent(userId)}`);
    const [run] = backend.requestsTo("POST /v1/users/:user/runs");
    expect(run!.path).toBe(`/v1/users/${encodeURIComponent(userId)}/runs`);
    expect(run!.text()).toBe('{"skip_eval":true,"skip_deploy":false}');
    expect(run!.headers["content-type"]).toBe("application/json");
  });

  test("a run that cannot start shows why in the toast and the page stays usable", async ({ page, backend }) => {
    backend.on(
      "POST /v1/users/:user/runs",
      { status: 500, body: "worker pool exhausted" },
      { json: { job_id: "later" } },
    );
    await page.goto("/connect");
    await page.getByRole("button", { name: "Connect Messages" }).click();
    await page.getByRole("button", { name: "Continue" }).click();
    await expect(toast(page)).toHaveText("Couldn't start: HTTP 500: worker pool exhausted. Is the backend running?");
    await expect(page).toHaveURL(/\/connect$/);
    // The user id is empty without a site server; a pressed button still uses it.
    expect(backend.requestsTo("POST /v1/users/:user/runs")[0]!.path).toBe("/v1/users//runs");
    // A new action clears the line; the second try goes through.
    await page.getByRole("button", { name: "Continue" }).click();
    await page.waitForURL(/\/curate\?job=later&user=$/);
  });

  test("a backend that is not there gives the same sentence around the network error", async ({ page, backend }) => {
    backend.on("POST /v1/users/:user/runs", { drop: true });
    await page.goto("/connect");
    await page.getByRole("button", { name: "Add Documents" }).click();
    await page.getByRole("button", { name: "Continue" }).click();
    await expect(toast(page)).toHaveText(/^Couldn't start: .+\. Is the backend running\?$/);
  });
});

test.describe("status preload", () => {
  const cases: { name: string; breakdown: unknown[]; connected: string[]; footer: string }[] = [
    { name: "only email items: Mail", breakdown: [{ kind: "email", item_count: 12 }], connected: ["mail"], footer: "1 connected." },
    {
      name: "a count of 0 connects nothing",
      breakdown: [{ kind: "text", item_count: 0 }, { kind: "imessage", item_count: 3 }, { kind: "document" }],
      connected: ["messages"],
      footer: "1 connected.",
    },
    {
      name: "every card and its aliases",
      breakdown: [
        { kind: "notes", item_count: 1 },
        { kind: "documents", item_count: 2 },
        { kind: "imessage", item_count: 3 },
        { kind: "email_mbox", item_count: 1 },
        { kind: "whatsapp", item_count: 4 },
        { kind: "telegram", item_count: 5 },
      ],
      connected: ["messages", "notes", "mail", "documents", "chats"],
      footer: "5 connected.",
    },
  ];
  for (const { name, breakdown, connected, footer: text } of cases) {
    test(name, async ({ page, backend }) => {
      await signIn(page, "u-1");
      backend.on("GET /v1/users/:user/status", { json: { raw_source_breakdown: breakdown } });
      await page.goto("/connect");
      await expect(footer(page)).toHaveText(text);
      await expect(page.getByRole("button", { name: "Continue" })).toBeEnabled();
      for (const id of ["messages", "notes", "mail", "documents", "chats"]) {
        await expect(card(page, id), id).toHaveAttribute("data-state", connected.includes(id) ? "connected" : "idle");
      }
      const [status] = backend.requestsTo("GET /v1/users/:user/status");
      expect(status!.params.user).toBe("u-1");
      expect(backend.requestsTo("GET /v1/users/:user/status")).toHaveLength(1);
    });
  }

  test("a status answer slower than 3 s is abandoned", async ({ page, backend }) => {
    let release!: () => void;
    const gate = new Promise<void>((done) => (release = done));
    await holdClock(page);
    await signIn(page, "u-slow");
    backend.on("GET /v1/users/:user/status", {
      gate,
      then: { json: { raw_source_breakdown: [{ kind: "imessage", item_count: 5 }] } },
    });
    await page.goto("/connect");
    const status = await backend.waitForRequest("GET /v1/users/:user/status");
    await page.clock.runFor(2_900);
    await page.getByRole("button", { name: "Connect Notes" }).click();
    await page.clock.runFor(200);
    await status.clientGone;
    release();
    // The user's own connection is all there is; the late answer changed nothing.
    await expect(footer(page)).toHaveText("1 connected.");
    await expect(card(page, "messages")).toHaveAttribute("data-state", "idle");
  });

  test("a failing status is silent", async ({ page, backend }) => {
    await signIn(page, "u-2");
    backend.on("GET /v1/users/:user/status", { status: 502, json: { raw_source_breakdown: [{ kind: "text", item_count: 1 }] } });
    await page.goto("/connect");
    await backend.waitForRequest("GET /v1/users/:user/status");
    await page.getByRole("button", { name: "Connect Messages" }).click();
    await expect(footer(page)).toHaveText("1 connected.");
    await expect(card(page, "notes")).toHaveAttribute("data-state", "idle");
    await expect(toast(page)).toHaveCount(0);
  });
});

test.describe("connect page inside the host", () => {
  test.describe.configure({ timeout: 60_000 });

  test("Messages and Notes run the real commands and the backend receives their batches", async ({ page, backend, host }) => {
    host.home.messagesDb([{ text: "running late, 10 min" }, { text: "no worries", fromMe: false }, { text: "here now" }]);
    host.home.notes({ "Notes/trip.md": "# Trip\nbring the tent", "Desktop/todo.txt": "call the bank" });
    await host.install();
    await page.goto("/connect");
    await page.getByRole("button", { name: "Connect Messages" }).click();
    await expect(card(page, "messages")).toHaveAttribute("data-state", "connected");
    await page.getByRole("button", { name: "Connect Notes" }).click();
    await expect(card(page, "notes")).toHaveAttribute("data-state", "connected");
    await expect(footer(page)).toHaveText("2 connected.");
    await expect(toast(page)).toHaveCount(0);

    const userId = await localUserId(page);
    expect(userId).not.toBe("");
    expect(host.calls.map((call) => [call.command, call.args])).toEqual([
      ["imessage_status", {}],
      ["ingest_imessage", { userId }],
      ["notes_status", {}],
      ["ingest_notes", { userId }],
    ]);
    expect(host.calls.every((call) => !call.scripted && call.answer?.ok)).toBe(true);
    const batches = backend.requestsTo("POST /v1/users/:user/sources/items");
    expect(batches.map((b) => b.params.user)).toEqual([userId, userId]);
    const items = batches.map((b) => b.json<{ items: { source_type: string; content: string }[] }>().items);
    expect(items[0]!.map((item) => item.content)).toEqual(["running late, 10 min", "no worries", "here now"]);
    expect(items[1]!.map((item) => item.content).sort()).toEqual(["# Trip\nbring the tent", "call the bank"].sort());
  });

  test("a missing Messages database opens the overlay; Not now leaves the card idle", async ({ page, backend, host, shot }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    await host.install();
    await page.goto("/connect");
    await page.getByRole("button", { name: "Connect Messages" }).click();
    const overlay = page.getByRole("dialog");
    await expect(overlay.getByRole("heading")).toHaveText("let your model read your messages.");
    await expect(overlay).toContainText("macOS keeps this gated by design. three taps unlock it forever.");
    await expect(overlay.locator(".qnl-fda-step-title")).toHaveText([
      "we just opened System Settings",
      "find Quenloft in the list",
      "flip the switch on",
    ]);
    await expect(overlay.locator(".qnl-fda-step-detail")).toHaveText([
      "Privacy & Security → Full Disk Access",
      "it appears the first time you connect a source",
      "we'll detect it instantly",
    ]);
    await expect(overlay).toContainText("we're watching for the change. you don't have to come back here to confirm.");
    // Step 1 is done once the real settings command answered; its opener was started.
    await expect(overlay.getByLabel("done")).toHaveCount(1);
    await expect(overlay.getByRole("button", { name: "Open it" })).toHaveCount(0);
    expect(host.home.openedAddresses()).toEqual(["x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"]);
    // It keeps asking the real host while it is open.
    await host.waitForCalls("imessage_status", 2);
    expect(host.callsOf("imessage_status")[0]!.answer).toEqual(
      resolves({ chat_db_exists: false, can_read: false, message_count: null, error: "not_found" }),
    );
    await expect(toast(page)).toHaveCount(0);
    await shot("connect-overlay-before-grant");

    await overlay.getByRole("button", { name: "Not now" }).click();
    await expect(overlay).toHaveCount(0);
    await expect(card(page, "messages")).toHaveAttribute("data-state", "idle");
    await expect(page.getByRole("button", { name: "Connect Messages" })).toBeEnabled();
    await expect(toast(page)).toHaveCount(0);
    expect(host.callsOf("ingest_imessage")).toEqual([]);
    expect(backend.requestsTo("POST /v1/users/:user/sources/items")).toEqual([]);
  });

  test("a readable source reported not found is unavailable on this computer", async ({ page, host }) => {
    host.script("imessage_status", resolves({ chat_db_exists: false, can_read: true, message_count: null, error: "not_found" }));
    await host.install();
    await page.goto("/connect");
    await page.getByRole("button", { name: "Connect Messages" }).click();
    await expect(toast(page)).toHaveText("messages unavailable on this computer");
    await expect(card(page, "messages")).toHaveAttribute("data-state", "idle");
    await expect(page.getByRole("dialog")).toHaveCount(0);
    expect(host.callsOf("ingest_imessage")).toEqual([]);
  });

  test("failures after a good status: permission opens the overlay, others show their JSON text", async ({ page, host }) => {
    host.home.messagesDb([{ text: "hello" }]);
    host.home.notes({ "Notes/a.md": "a note" });
    host.script("ingest_imessage", rejects({ kind: "permission_denied" }));
    host.script("ingest_notes", rejects({ kind: "http_error", message: "HTTP 413 Payload Too Large: too big" }));
    await host.install();
    await page.goto("/connect");
    await page.getByRole("button", { name: "Connect Notes" }).click();
    await expect(toast(page)).toHaveText('{"kind":"http_error","message":"HTTP 413 Payload Too Large: too big"}');
    await expect(card(page, "notes")).toHaveAttribute("data-state", "idle");

    await page.getByRole("button", { name: "Connect Messages" }).click();
    await expect(page.getByRole("dialog").getByRole("heading")).toHaveText("let your model read your messages.");
    // The new action cleared the earlier line, and a permission failure never shows one.
    await expect(toast(page)).toHaveCount(0);
    await expect(card(page, "messages")).toHaveAttribute("data-state", "idle");
    expect(host.answeredCallsOf("imessage_status")[0]!.answer).toEqual(
      resolves({ chat_db_exists: true, can_read: true, message_count: 1, error: null }),
    );
  });

  test("a grant seen by the button and a moment later by the poll ingests once", async ({ page, backend, host, shot }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    host.home.messagesDb([{ text: "first" }, { text: "second" }]);
    let releasePoll!: () => void;
    const pollGate = new Promise<void>((done) => (releasePoll = done));
    host.script(
      "imessage_status",
      resolves(denied), // the press
      async () => {
        await pollGate; // the poll's call, held until the button has seen the grant
        return resolves(readable);
      },
      resolves(readable), // the button, then the connection after the hand-over
    );
    await holdClock(page);
    await host.install();
    await page.goto("/connect");
    await page.getByRole("button", { name: "Connect Messages" }).click();
    const overlay = page.getByRole("dialog");
    await expect(overlay.getByRole("heading")).toHaveText("let your model read your messages.");

    await page.clock.runFor(1_000);
    await expect.poll(() => host.callsOf("imessage_status").length).toBe(2);
    await overlay.getByRole("button", { name: "I've done it" }).click();
    await expect(overlay.getByRole("heading")).toHaveText("you're set.");
    await expect(overlay).toContainText("starting ingestion now.");
    await expect(overlay.getByRole("status")).toHaveText("Granted");
    await expect(overlay.locator(".qnl-fda-steps, .qnl-fda-foot")).toHaveCount(0);
    await expect(overlay.getByRole("button")).toHaveCount(0);
    await shot("connect-overlay-after-grant");

    releasePoll();
    await host.waitForCalls("imessage_status", 3);
    await page.clock.runFor(600);
    await expect(card(page, "messages")).toHaveAttribute("data-state", "connected");
    await expect(overlay).toHaveCount(0);
    // Long past both hand-over delays: nothing else starts.
    await page.clock.runFor(5_000);
    await settlePage(page);
    expect(host.callsOf("ingest_imessage")).toHaveLength(1);
    expect(host.callsOf("imessage_status")).toHaveLength(4);
    const batches = backend.requestsTo("POST /v1/users/:user/sources/items");
    expect(batches).toHaveLength(1);
    expect(batches[0]!.json<{ items: unknown[] }>().items).toHaveLength(2);
  });

  test("a poll that sees the grant hands over after 800 ms", async ({ page, host }) => {
    host.home.notes({ "Notes/n.md": "note" });
    host.script("notes_status", resolves(denied), resolves(denied), resolves(readable));
    await holdClock(page);
    await host.install();
    await page.goto("/connect");
    await page.getByRole("button", { name: "Connect Notes" }).click();
    const overlay = page.getByRole("dialog");
    await expect(overlay.getByRole("heading")).toHaveText("let your model read your notes.");
    // The button's check is not a grant: back to its label, no message.
    await overlay.getByRole("button", { name: "I've done it" }).click();
    await host.waitForCalls("notes_status", 2);
    await expect(overlay.getByRole("button", { name: "I've done it" })).toBeEnabled();
    await expect(toast(page)).toHaveCount(0);

    await page.clock.runFor(1_000);
    await expect(overlay.getByRole("heading")).toHaveText("you're set.");
    await page.clock.runFor(799);
    await settlePage(page);
    expect(host.callsOf("ingest_notes")).toHaveLength(0);
    await page.clock.runFor(1);
    await expect(card(page, "notes")).toHaveAttribute("data-state", "connected");
    expect(host.callsOf("ingest_notes")).toHaveLength(1);
  });

  const picks: { name: string; pick: (home: string) => string[] | null; state: string; uploads: number }[] = [
    { name: "cancelling the picker returns the card to idle with no message", pick: () => null, state: "idle", uploads: 0 },
    { name: "picked documents are uploaded one by one", pick: (home) => [`${home}/Documents/a.md`, `${home}/Documents/b.txt`], state: "connected", uploads: 2 },
  ];
  for (const { name, pick, state, uploads } of picks) {
    test(name, async ({ page, backend, host }) => {
      host.home.writeFile("Documents/a.md", "# a\ntext");
      host.home.writeFile("Documents/b.txt", "b text");
      host.pick(pick(host.home.home));
      await host.install();
      await page.goto("/connect");
      await page.getByRole("button", { name: "Add Documents" }).click();
      await expect(card(page, "documents")).toHaveAttribute("data-state", state);
      await expect(toast(page)).toHaveCount(0);
      const [dialog] = host.callsOf("plugin:dialog|open");
      expect(dialog!.args).toEqual({ multiple: true, filters: [{ name: "Documents", extensions: ["pdf", "docx", "txt", "md"] }] });
      expect(backend.requestsTo("POST /v1/users/:user/sources/upload")).toHaveLength(uploads);
    });
  }

  test("a failing upload shows the host's error as JSON text", async ({ page, host }) => {
    host.pick("/no/such/report.pdf");
    await host.install();
    await page.goto("/connect");
    await page.getByRole("button", { name: "Add Documents" }).click();
    await expect(toast(page)).toHaveText('{"kind":"read_error","message":"/no/such/report.pdf: No such file or directory"}');
    await expect(card(page, "documents")).toHaveAttribute("data-state", "idle");
  });

  test("Mail reads the sent folder of a Thunderbird profile; its count shows, and Remove deletes it", async ({ page, backend, host }) => {
    answerStatusFromPosts(backend);
    host.home.thunderbirdSent([
      { subject: "Quarterly figures", body: "Hi Lena,\nthe figures are attached.\nFrom now on I send them monthly." },
      { subject: "Re: Site visit", body: "Friday works for me." },
    ]);
    await host.install();
    await page.goto("/connect");
    await page.getByRole("button", { name: "Connect Mail" }).click();
    await expect(card(page, "mail")).toHaveAttribute("data-state", "connected");
    await expect(card(page, "mail").locator(".qnl-source-count")).toHaveText("2 items stored");
    await expect(toast(page)).toHaveCount(0);
    expect(host.calls.map((call) => call.command)).toEqual(["mail_status", "ingest_mail"]);
    expect(host.callsOf("mail_status")[0]!.answer).toEqual(resolves({ chat_db_exists: true, can_read: true, message_count: 2, error: null }));
    const [batch] = backend.requestsTo("POST /v1/users/:user/sources/items");
    const sent = batch!.json<{ kind: string; items: { subject: string; content: string }[] }>();
    expect(sent.kind).toBe("email_mbox");
    expect(sent.items.map((item) => item.subject).sort()).toEqual(["Quarterly figures", "Re: Site visit"]);
    // The mbox's quoted separator line is the body's own line again.
    expect(sent.items.find((item) => item.subject === "Quarterly figures")!.content).toContain("\nFrom now on I send them monthly.");

    page.once("dialog", (dialog) => void dialog.accept());
    await page.getByRole("button", { name: "Remove Mail" }).click();
    await expect(card(page, "mail")).toHaveAttribute("data-state", "idle");
    expect(backend.requestsTo("DELETE /v1/users/:user/sources/:kind").map((r) => r.params.kind)).toEqual(["email_mbox"]);
    await expect(page.locator(".qnl-removed")).toHaveText("Mail removed.");
  });

  test("Chats: two WhatsApp exports and a Telegram export, \"Which one is you?\", the counts, Remove", async ({ page, backend, host, shot }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    answerStatusFromPosts(backend);
    const picked = [
      host.home.writeFile("Downloads/WhatsApp Chat with Bob Example.txt", WHATSAPP_ANDROID),
      host.home.writeFile("Downloads/WhatsApp Chat - Cara Lind.txt", WHATSAPP_IPHONE),
      host.home.writeFile("Downloads/Telegram/result.json", TELEGRAM_CHAT),
    ];
    host.pick(picked);
    await host.install();
    await page.goto("/connect");
    await page.getByRole("button", { name: "Add Chats" }).click();

    const question = page.getByRole("dialog", { name: "Which one is you?" });
    await expect(question).toBeVisible();
    // Every sender of the three chats, most messages first; the one in all three is chosen.
    await expect(question.locator(".qnl-who-name")).toHaveText([
      "Ann Example7 messages",
      "Bob Example2 messages",
      "Cara Lind1 message",
      "Dev Okafor1 message",
    ]);
    await expect(question.getByRole("radio", { name: /Ann Example/ })).toBeChecked();
    await shot("connect-chats-who-is-me");
    expect(host.callsOf("plugin:dialog|open")[0]!.args).toEqual({
      multiple: true,
      filters: [{ name: "Chat exports", extensions: ["txt", "zip", "json", "db"] }],
    });
    const [inspect] = host.callsOf("inspect_chat_exports");
    expect(inspect!.args).toEqual({ paths: picked });
    expect(host.callsOf("ingest_chat_exports")).toEqual([]);

    await question.getByRole("button", { name: "This is me" }).click();
    await expect(question).toHaveCount(0);
    await expect(card(page, "chats")).toHaveAttribute("data-state", "connected");
    await expect(page.locator(".qnl-removed")).toHaveText("11 messages from 3 chats read.");
    await expect(card(page, "chats").locator(".qnl-source-count")).toHaveText("11 items stored");
    await expect(toast(page)).toHaveCount(0);
    const userId = await localUserId(page);
    expect(host.callsOf("ingest_chat_exports")[0]!.args).toEqual({ userId, paths: picked, me: "Ann Example" });
    const batches = backend
      .requestsTo("POST /v1/users/:user/sources/items")
      .map((b) => b.json<{ kind: string; items: { author?: string; is_user?: boolean; content: string }[] }>());
    expect(batches.map((b) => b.kind).sort()).toEqual(["telegram", "whatsapp", "whatsapp"]);
    const items = batches.flatMap((b) => b.items);
    expect(items.filter((item) => item.is_user).map((item) => item.content)).toContain("You too!\nSee you tomorrow?");
    expect(items.filter((item) => !item.is_user).map((item) => item.content)).toContain("Did the parcel arrive?");
    await shot("connect-chats-connected");

    page.once("dialog", (dialog) => void dialog.accept());
    await page.getByRole("button", { name: "Remove Chats" }).click();
    await expect(card(page, "chats")).toHaveAttribute("data-state", "idle");
    expect(backend.requestsTo("DELETE /v1/users/:user/sources/:kind").map((r) => r.params.kind).sort()).toEqual(["telegram", "whatsapp"]);
    await expect(page.locator(".qnl-removed")).toHaveText("Chats removed.");
    await expect(card(page, "chats").locator(".qnl-source-count")).toHaveCount(0);
  });

  test("a picked file that is no chat export is named, and the others are still read", async ({ page, backend, host }) => {
    const picked = [
      host.home.writeFile("Downloads/report.pdf", "%PDF-1.4 not a chat"),
      host.home.writeFile("Downloads/WhatsApp Chat with Bob Example.txt", WHATSAPP_ANDROID),
    ];
    host.pick(picked);
    await host.install();
    await page.goto("/connect");
    await page.getByRole("button", { name: "Add Chats" }).click();
    await expect(toast(page)).toHaveText(
      "report.pdf: not a chat export (a WhatsApp .txt or .zip, a Telegram result.json or a Messages chat.db)",
    );
    await page.getByRole("dialog", { name: "Which one is you?" }).getByRole("button", { name: "This is me" }).click();
    await expect(card(page, "chats")).toHaveAttribute("data-state", "connected");
    expect(host.callsOf("ingest_chat_exports")[0]!.args).toMatchObject({ paths: [picked[1]], me: "Ann Example" });
    expect(backend.requestsTo("POST /v1/users/:user/sources/items")).toHaveLength(1);
  });
});

/**
 * Answers the status breakdown from what the host posted and what was deleted since, as the
 * backend would: items per batch kind.
 */
function answerStatusFromPosts(backend: FakeBackend): void {
  backend.on("GET /v1/users/:user/status", () => {
    const counts = new Map<string, number>();
    for (const request of backend.requests) {
      if (request.method === "POST" && request.path.endsWith("/sources/items")) {
        const { kind, items } = request.json<{ kind: string; items: unknown[] }>();
        counts.set(kind, (counts.get(kind) ?? 0) + items.length);
      }
      if (request.method === "DELETE") counts.delete(decodeURIComponent(request.path.split("/").pop()!));
    }
    return { json: { raw_source_breakdown: [...counts].map(([kind, item_count]) => ({ kind, item_count })) } };
  });
}
