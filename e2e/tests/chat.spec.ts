// The chat page: the first-meeting hand-over, the request and its streamed reply (inside the
// host from the fake backend, outside it from a stand-in for the site server), and the
// settings drawer.
import type { Page, Route } from "@playwright/test";
import { chatReplySteps, DEFAULT_CHAT_REPLY } from "../support/fake-backend.ts";
import { expect as baseExpect, holdClock, settlePage, test } from "../support/fixtures.ts";

// Real host commands and a busy machine: give waited-for conditions room.
const expect = baseExpect.configure({ timeout: 15_000 });

const HAND_OVER_KEY = "qnl-first-meeting";
const OPENING = "there you are.";

const bubbles = (page: Page) => page.locator(".qnl-bubble:not(.qnl-bubble-pending)");
const box = (page: Page) => page.getByRole("textbox", { name: "Message your model" });
const drawer = (page: Page) => page.getByRole("dialog", { name: "Settings" });
const row = (page: Page, name: string) => drawer(page).locator(".qnl-drawer-row", { hasText: name });

// Leaves the hand-over that the first-meeting page writes, then opens the chat page.
async function openChatWithHandOver(page: Page, firstReply: string): Promise<void> {
  await page.goto("/404");
  await page.evaluate(([key, value]) => sessionStorage.setItem(key!, value!), [HAND_OVER_KEY, JSON.stringify({ opening: OPENING, firstReply })]);
  await page.goto("/chat");
}

// Outside the host the site server answers "/api/chat"; this stands in for it and keeps
// every request body.
async function siteChat(page: Page, answer: (route: Route) => Promise<void>): Promise<unknown[]> {
  const bodies: unknown[] = [];
  await page.route("**/api/chat", async (route) => {
    bodies.push(route.request().postDataJSON());
    await answer(route);
  });
  return bodies;
}

const sseBody = (...chunks: object[]) => chunks.map((c) => `data: ${JSON.stringify(c)}\n\n`).join("") + "data: [DONE]\n\n";
const replyBody = (text: string) =>
  sseBody({ type: "start" }, { type: "text-start", id: "0" }, { type: "text-delta", id: "0", delta: text }, { type: "text-end", id: "0" }, { type: "finish" });

test.describe("chat page outside the host", () => {
  test("sends the first reply, then each trimmed message with the whole conversation", async ({ page, shot }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    let reply = 0;
    const bodies = await siteChat(page, (route) =>
      route.fulfill({ contentType: "text/event-stream", body: replyBody(["nice to meet you.", "i remember."][reply++]!) }),
    );
    await openChatWithHandOver(page, "hi");
    await expect(bubbles(page)).toHaveText([OPENING, "hi", "nice to meet you."]);
    expect(await page.locator(".qnl-chat-row").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-role")))).toEqual(["model", "user", "model"]);

    // Empty and blank messages send nothing; a sent one is trimmed and clears the box.
    await box(page).press("Enter");
    await box(page).fill("   ");
    await page.getByRole("button", { name: "Send" }).click();
    await box(page).fill("  do you remember me?  ");
    await box(page).press("Enter");
    await expect(box(page)).toHaveValue("");
    await expect(bubbles(page)).toHaveText([OPENING, "hi", "nice to meet you.", "do you remember me?", "i remember."]);

    expect(bodies).toHaveLength(2);
    const [first, second] = bodies as { id: string; trigger: string; messages: { id: string; role: string; parts: unknown[] }[] }[];
    expect(first!.id).toMatch(/^[0-9A-Za-z]{16}$/);
    expect(second!.id).toBe(first!.id);
    expect(first!.trigger).toBe("submit-message");
    expect(first!.messages).toEqual([{ id: expect.stringMatching(/^[0-9A-Za-z]{16}$/), role: "user", parts: [{ type: "text", text: "hi" }] }]);
    expect(second!.messages.map((m) => [m.role, m.parts])).toEqual([
      ["user", [{ type: "text", text: "hi" }]],
      ["assistant", [{ type: "text", text: "nice to meet you." }]],
      ["user", [{ type: "text", text: "do you remember me?" }]],
    ]);
    await shot("chat");
  });

  test("a reload after the hand-over was read shows no opening bubble and sends nothing", async ({ page }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    const bodies = await siteChat(page, (route) => route.fulfill({ contentType: "text/event-stream", body: replyBody("ok.") }));
    await openChatWithHandOver(page, "hi");
    await expect(bubbles(page)).toHaveText([OPENING, "hi", "ok."]);
    const identity = page.waitForResponse("**/api/auth/me");
    await page.reload();
    await identity;
    await settlePage(page);
    await expect(bubbles(page)).toHaveCount(0);
    expect(await page.evaluate((key) => sessionStorage.getItem(key), HAND_OVER_KEY)).toBeNull();
    expect(bodies).toHaveLength(1);
  });

  test("without a hand-over the conversation is empty and nothing is sent", async ({ page, backend }) => {
    const bodies = await siteChat(page, (route) => route.fulfill({ contentType: "text/event-stream", body: replyBody("x") }));
    const identity = page.waitForResponse("**/api/auth/me");
    await page.goto("/chat");
    await identity;
    await settlePage(page);
    await expect(bubbles(page)).toHaveCount(0);
    expect(bodies).toEqual([]);
    expect(backend.requests).toEqual([]);
  });

  test("a repeated first reply is not shown twice, a different message is", async ({ page }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    await siteChat(page, (route) => route.fulfill({ contentType: "text/event-stream", body: replyBody("ok.") }));
    await openChatWithHandOver(page, "hi");
    await expect(bubbles(page)).toHaveText([OPENING, "hi", "ok."]);
    await box(page).fill("hi");
    await box(page).press("Enter");
    await expect(bubbles(page)).toHaveText([OPENING, "hi", "ok.", "ok."]);
    await box(page).fill("hi there");
    await box(page).press("Enter");
    await expect(bubbles(page)).toHaveText([OPENING, "hi", "ok.", "ok.", "hi there", "ok."]);
  });

  const failures: { name: string; answer: (route: Route) => Promise<void>; toast: string }[] = [
    { name: "a non-OK answer shows its body", answer: (r) => r.fulfill({ status: 500, body: "model is asleep" }), toast: "model is asleep" },
    { name: "a non-OK answer without a body", answer: (r) => r.fulfill({ status: 503, body: "" }), toast: "Failed to fetch the chat response." },
    {
      name: "an error chunk",
      answer: (r) => r.fulfill({ contentType: "text/event-stream", body: sseBody({ type: "start" }, { type: "error", errorText: "context too long" }) }),
      toast: "context too long",
    },
  ];
  for (const { name, answer, toast } of failures) {
    test(`${name}: the toast sits 80 px above the bottom and the conversation stays`, async ({ page }) => {
      await page.emulateMedia({ reducedMotion: "reduce" });
      await siteChat(page, answer);
      await openChatWithHandOver(page, "hi");
      const alert = page.getByRole("alert");
      await expect(alert).toHaveText(toast);
      const boxSize = await alert.boundingBox();
      const viewport = page.viewportSize()!;
      expect(Math.round(viewport.height - (boxSize!.y + boxSize!.height))).toBe(80);
      await expect(bubbles(page)).toHaveText([OPENING, "hi"]);
      await expect(box(page)).toBeEnabled();
      await expect(page.getByRole("button", { name: "Send" })).toBeEnabled();
    });
  }
});

test.describe("chat page inside the host", () => {
  test("a reply streams in word by word from the backend's chat endpoint", async ({ page, backend, host }) => {
    const gates = [0, 1].map(() => {
      let open!: () => void;
      const until = new Promise<void>((done) => (open = done));
      return { until, open };
    });
    backend.on("POST /v1/users/:user/chat", {
      sse: chatReplySteps(["one two three", { until: gates[0]!.until }, " four five", { until: gates[1]!.until }]),
    });
    await host.install();
    await holdClock(page);
    await openChatWithHandOver(page, "hello?");

    const request = await backend.waitForRequest("POST /v1/users/:user/chat");
    const localId = await page.evaluate(() => localStorage.getItem("qnl.localUserId"));
    expect(request.params.user).toBe(localId);
    expect(request.headers["content-type"]).toBe("application/json");
    expect(request.json()).toMatchObject({ trigger: "submit-message", messages: [{ role: "user", parts: [{ type: "text", text: "hello?" }] }] });

    const reply = bubbles(page).nth(2);
    const streaming = page.locator('.qnl-chat-row[data-streaming="true"]');
    await expect(reply).toHaveText("one");
    await expect(streaming).toHaveCount(1);
    // One more word at most every 150 ms.
    await page.clock.runFor(150);
    await expect(reply).toHaveText("one two");
    await page.clock.runFor(150);
    await expect(reply).toHaveText("one two three");

    // The reply grows: the words shown stay, the new ones follow.
    gates[0]!.open();
    const seen: string[] = [];
    await expect
      .poll(async () => {
        await page.clock.runFor(150);
        seen.push((await reply.textContent()) ?? "");
        return seen.at(-1);
      })
      .toBe("one two three four");
    expect(seen.filter((text) => !text.startsWith("one two three")), "restarted from the first word").toEqual([]);

    // The end of the stream shows the whole reply at once.
    gates[1]!.open();
    await expect(reply).toHaveText("one two three four five");
    await expect(streaming).toHaveCount(0);
  });

  test("the default reply of the fake backend arrives whole", async ({ page, host }) => {
    await host.install();
    await page.emulateMedia({ reducedMotion: "reduce" });
    await openChatWithHandOver(page, "hi");
    await expect(bubbles(page)).toHaveText([OPENING, "hi", DEFAULT_CHAT_REPLY]);
  });
});

test.describe("kept conversation", () => {
  const A_AT = "2027-01-02T10:00:00Z";
  const B_AT = "2027-01-03T09:30:00Z";
  const stored = (id: number, role: string, text: string, job: string) => ({
    id,
    role,
    text,
    job_id: job,
    created_at: A_AT,
    cut: false,
    model_trained_at: job === "A" ? A_AT : B_AT,
  });
  const HISTORY = "GET /v1/users/:user/chat/history";
  const STATUS = "GET /v1/users/:user/status";
  const completed = (job: string, at: string) => ({ json: { raw_source_breakdown: [], latest_run: { job_id: job, state: "completed", finished_at: at } } });

  test("opening the chat shows the earlier conversation, with a line where a new model took over", async ({ page, backend, host, shot }) => {
    backend.on(HISTORY, {
      json: { messages: [stored(1, "user", "are you free friday?", "A"), stored(2, "assistant", "yes, after 6", "A"), stored(3, "user", "still on?", "B"), stored(4, "assistant", "of course", "B")] },
    });
    backend.on(STATUS, completed("B", B_AT));
    await host.install();
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/chat");
    await expect(bubbles(page)).toHaveText(["are you free friday?", "yes, after 6", "still on?", "of course"]);
    await expect(page.locator(".qnl-chat-marker")).toHaveText(["a new model took over · Jan 3, 2027"]);
    expect(await page.locator(".qnl-chat-list > *[data-role]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-role")))).toEqual([
      "user",
      "model",
      "marker",
      "user",
      "model",
    ]);
    const localId = await page.evaluate(() => localStorage.getItem("qnl.localUserId"));
    expect(backend.requestsTo(HISTORY)[0]!.params.user).toBe(localId);
    await shot("chat-history");

    // A new message follows the kept ones.
    await box(page).fill("see you then");
    await box(page).press("Enter");
    await expect(bubbles(page)).toHaveText(["are you free friday?", "yes, after 6", "still on?", "of course", "see you then", DEFAULT_CHAT_REPLY]);
  });

  test("after a retrain the marker ends the kept part, then the first meeting's hand-over follows", async ({ page, backend, host, shot }) => {
    let release!: () => void;
    const gate = new Promise<void>((done) => (release = done));
    backend.on(HISTORY, { gate, then: { json: { messages: [stored(1, "user", "hi", "A"), stored(2, "assistant", "hey you", "A")] } } });
    backend.on(STATUS, completed("B", B_AT));
    await host.install();
    await page.emulateMedia({ reducedMotion: "reduce" });
    await openChatWithHandOver(page, "hello again");
    await backend.waitForRequest(HISTORY);
    // The first reply waits for the kept conversation, so that it is not listed twice.
    await settlePage(page);
    expect(backend.requestsTo("POST /v1/users/:user/chat")).toHaveLength(0);
    release();
    await expect(bubbles(page)).toHaveText(["hi", "hey you", OPENING, "hello again", DEFAULT_CHAT_REPLY]);
    await expect(page.locator(".qnl-chat-marker")).toHaveText(["a new model took over · Jan 3, 2027"]);
    expect(backend.requestsTo("POST /v1/users/:user/chat")).toHaveLength(1);
    await shot("chat-history-retrained");
  });

  test("a history that cannot be read leaves the chat working, empty", async ({ page, backend, host }) => {
    backend.on(HISTORY, { status: 500, body: "no" });
    await host.install();
    await page.emulateMedia({ reducedMotion: "reduce" });
    await openChatWithHandOver(page, "hi");
    await expect(bubbles(page)).toHaveText([OPENING, "hi", DEFAULT_CHAT_REPLY]);
    await expect(page.locator(".qnl-chat-marker")).toHaveCount(0);
  });
});

test.describe("settings drawer", () => {
  // Inside the host the user is the local identity, so the model actions are offered.
  async function openDrawer(page: Page, host: { install(): Promise<void> }): Promise<string> {
    await host.install();
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/chat");
    await page.getByRole("button", { name: "Settings" }).click();
    await expect(drawer(page)).toBeVisible();
    // The account shows once the local identity is made.
    await expect(drawer(page).locator(".qnl-drawer-email")).toHaveText(/@local$/);
    return page.evaluate(() => localStorage.getItem("qnl.localUserId") ?? "");
  }

  test("shows the account and the three rows, and closes on its button, the veil and Escape", async ({ page, host, shot }) => {
    const localId = await openDrawer(page, host);
    await expect(drawer(page).locator(".qnl-drawer-email")).toHaveText(`${localId}@local`);
    await expect(drawer(page).locator(".qnl-drawer-row-label")).toHaveText(["Manage sources", "Train another", "Export bundle"]);
    await expect(drawer(page).locator(".qnl-drawer-row-detail")).toHaveText([
      "Add more data, or remove what's connected.",
      "Retrain on the latest curated data.",
      "Download the adapter, manifest, and eval.",
    ]);
    await expect(drawer(page).getByRole("button", { name: "Sign out" })).toBeEnabled();
    await shot("chat-settings");

    await page.keyboard.press("Escape");
    await expect(drawer(page)).toHaveCount(0);
    await page.getByRole("button", { name: "Settings" }).click();
    await drawer(page).getByRole("button", { name: "Close" }).click();
    await expect(drawer(page)).toHaveCount(0);
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByTestId("settings-veil").click({ position: { x: 20, y: 20 } });
    await expect(drawer(page)).toHaveCount(0);
  });

  test("Manage sources goes to the connect page", async ({ page, host }) => {
    await openDrawer(page, host);
    await row(page, "Manage sources").click();
    await expect(page).toHaveURL(/\/connect$/);
  });

  test("Train another shows Working…, starts a run and opens its curate page", async ({ page, backend, host }) => {
    let answer!: () => void;
    const gate = new Promise<void>((done) => (answer = done));
    backend.on("POST /v1/users/:user/runs", { gate, then: { json: { job_id: "job 9/β" } } });
    const localId = await openDrawer(page, host);
    await row(page, "Train another").click();
    await expect(row(page, "Working…")).toBeDisabled();
    await expect(row(page, "Export bundle")).toBeDisabled();
    const run = await backend.waitForRequest("POST /v1/users/:user/runs");
    expect(run.params.user).toBe(localId);
    expect(run.text()).toBe('{"skip_eval":true,"skip_deploy":false}');
    answer();
    await page.waitForURL(/\/curate\?/);
    expect(new URL(page.url()).search).toBe(`?job=${encodeURIComponent("job 9/β")}&user=${encodeURIComponent(localId)}`);
  });

  test("a run that cannot start shows why in the drawer and the row works again", async ({ page, backend, host }) => {
    backend.on("POST /v1/users/:user/runs", { status: 500, body: "no curated data" }, { json: {} });
    await openDrawer(page, host);
    await row(page, "Train another").click();
    await expect(drawer(page).getByRole("alert")).toHaveText("HTTP 500");
    await expect(row(page, "Train another")).toBeEnabled();
    // An answer without a job id is a failure with its own message, not a curate page of no run.
    await row(page, "Train another").click();
    await expect(drawer(page).getByRole("alert")).toHaveText("the answer has no job_id");
    await expect(page).toHaveURL(/\/chat$/);
  });

  test("Export bundle saves the backend's file as personal_model_bundle.zip", async ({ page, backend, host }) => {
    const bytes = Buffer.from("PK\x03\x04 bundle bytes", "latin1");
    backend.on("GET /v1/models/:user/export", {
      body: bytes,
      headers: { "content-type": "application/zip", "content-disposition": 'attachment; filename="adapter-v3.zip"' },
    });
    const localId = await openDrawer(page, host);
    const download = page.waitForEvent("download");
    await row(page, "Export bundle").click();
    const file = await download;
    expect(file.suggestedFilename()).toBe("personal_model_bundle.zip");
    const { readFile } = await import("node:fs/promises");
    expect(await readFile((await file.path())!)).toEqual(bytes);
    expect(backend.requestsTo("GET /v1/models/:user/export")[0]!.params.user).toBe(localId);
    await expect(row(page, "Export bundle")).toBeEnabled();
  });

  test("the conversation goes into the bundle only when the user ticks it", async ({ page, backend, host }) => {
    await openDrawer(page, host);
    const option = drawer(page).getByRole("checkbox", { name: "Include the conversation in the bundle" });
    await expect(option).not.toBeChecked();
    let download = page.waitForEvent("download");
    await row(page, "Export bundle").click();
    await download;
    await option.check();
    download = page.waitForEvent("download");
    await row(page, "Export bundle").click();
    await download;
    expect(backend.requestsTo("GET /v1/models/:user/export").map((request) => request.query)).toEqual(["", "include_chat=1"]);
  });

  test("a failed export shows in the drawer", async ({ page, backend, host }) => {
    backend.on("GET /v1/models/:user/export", { status: 404, json: { detail: "no model" } });
    await openDrawer(page, host);
    await row(page, "Export bundle").click();
    await expect(drawer(page).getByRole("alert")).toHaveText("Couldn't export the bundle: HTTP 404");
  });

  test("Sign out shows Signing out… and, in the window, goes to the start page even when the answer is not OK", async ({ page, backend, host }) => {
    let answer!: () => void;
    const gate = new Promise<void>((done) => (answer = done));
    const signOuts: string[] = [];
    await page.route("**/api/auth/signout", async (route) => {
      signOuts.push(`${route.request().method()} ${route.request().postData() ?? ""}`);
      await gate;
      await route.fulfill({ status: 500, body: "session store down" });
    });
    const localId = await openDrawer(page, host);
    await drawer(page).getByRole("button", { name: "Sign out" }).click();
    await expect(drawer(page).getByRole("button", { name: "Signing out…" })).toBeDisabled();
    answer();
    // The window has no site session: the local identity and the model stay, and the start
    // page offers the way back to them.
    backend.on("GET /v1/users/:user/status", { json: { raw_source_breakdown: [], latest_run: { job_id: "j", state: "completed" } } });
    await page.waitForURL(/\/welcome$/);
    expect(signOuts).toEqual(["POST "]);
    await expect(page.getByRole("link", { name: "Back to your model →" })).toHaveAttribute("href", "/chat");
    expect(await page.evaluate(() => localStorage.getItem("qnl.localUserId"))).toBe(localId);
  });

  test("a sign-out request that fails gives the button back and stays", async ({ page, host }) => {
    await page.route("**/api/auth/signout", (route) => route.abort("connectionrefused"));
    await openDrawer(page, host);
    await drawer(page).getByRole("button", { name: "Sign out" }).click();
    await expect(drawer(page).getByRole("button", { name: "Sign out" })).toBeEnabled();
    await expect(page).toHaveURL(/\/chat$/);
  });

  test("outside the host without a user the model actions are not offered", async ({ page, backend }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    const identity = page.waitForResponse("**/api/auth/me");
    await page.goto("/chat");
    await identity;
    await page.getByRole("button", { name: "Settings" }).click();
    await expect(drawer(page).locator(".qnl-drawer-email")).toHaveCount(0);
    await expect(row(page, "Train another")).toBeDisabled();
    await expect(row(page, "Export bundle")).toBeDisabled();
    await expect(row(page, "Manage sources")).toBeEnabled();
    expect(backend.requests).toEqual([]);
  });
});
