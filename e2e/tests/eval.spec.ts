// The eval page (the model's answers judged one by one, each verdict sent at once) and the
// whole way from the curate page through training and eval to the first meeting.
import type { Page } from "@playwright/test";
import { expect as baseExpect, finishAnimations, holdClock, settlePage, test } from "../support/fixtures.ts";

// Pages and their streams take a moment on a busy machine.
const expect = baseExpect.configure({ timeout: 15_000 });
test.describe.configure({ timeout: 60_000 });

test.use({ locale: "en-US" });

const USER = "ana maría";
const PROMPTS = "GET /v1/users/:user/eval/prompts";
const JUDGMENTS = "POST /v1/users/:user/eval/judgments";
const EVENTS = "GET /v1/users/:user/runs/:job/events";
const firstMeetingSearch = `?user=${encodeURIComponent(USER)}`;

// Outside the host the eval page's user comes from the site server; this stands in for it.
async function signIn(page: Page, qnlUserId: string): Promise<void> {
  await page.route("**/api/auth/me", (route) => route.fulfill({ json: { id: "site-1", email: "someone@example.org", qnlUserId } }));
}

const threePrompts = {
  prompts: [
    { id: 11, situation: "are you coming tonight?", response: "yes! be there by 8" },
    { id: "p-2", situation: "did you read my draft", response: "not yet, tomorrow morning" },
    { id: 3, situation: "happy birthday!!", response: "thank you so much ❤️" },
  ],
};

const progress = (page: Page) => page.locator(".qnl-eval-count");
const bubbles = (page: Page) => page.locator(".qnl-eval-bubble");

test.describe("eval page", () => {
  test("three prompts: progress, accept, a reason, skip, then the first meeting 600 ms later", async ({ page, backend, shot }) => {
    await signIn(page, USER);
    await holdClock(page);
    backend.on(PROMPTS, { json: threePrompts });
    await page.goto("/eval?user=someone-else");
    await expect(page.getByRole("heading", { name: "Does this sound like you?" })).toBeVisible();
    await expect(progress(page)).toHaveText("1 of 3");
    await expect(page.locator(".qnl-eval-bar-done")).toHaveCount(1);
    await expect(bubbles(page)).toHaveText(["are you coming tonight?", "yes! be there by 8"]);
    await finishAnimations(page);
    await shot("eval-page");
    // The user of the identity, not the one in the address.
    expect(backend.requestsTo(PROMPTS)[0]!.params.user).toBe(USER);

    await page.getByRole("button", { name: "That's me" }).click();
    await expect(progress(page)).toHaveText("2 of 3");
    await expect(page.locator(".qnl-eval-bar-done")).toHaveCount(2);
    await page.getByRole("button", { name: "Not quite" }).click();
    await expect(page.getByText("What was off? (optional)")).toBeVisible();
    await expect(page.locator(".qnl-eval-reason-list button")).toHaveText(["too formal", "not my words", "wrong tone", "too long", "skip"]);
    await page.getByRole("button", { name: "wrong tone" }).click();
    await expect(progress(page)).toHaveText("3 of 3");
    // The reasons are hidden again for the next prompt.
    await expect(page.getByRole("button", { name: "That's me" })).toBeVisible();
    await page.getByRole("button", { name: "Not quite" }).click();
    await page.getByRole("button", { name: "skip" }).click();

    await backend.waitForRequest(JUDGMENTS, { nth: 3 });
    const sent = backend.requestsTo(JUDGMENTS);
    expect(sent.map((request) => request.text())).toEqual([
      '{"promptId":11,"verdict":"accept"}',
      '{"promptId":"p-2","verdict":"reject","reason":"wrong tone"}',
      '{"promptId":3,"verdict":"reject"}',
    ]);
    expect(sent.every((request) => request.headers["content-type"] === "application/json" && request.params.user === USER)).toBe(true);

    await expect(page.locator(".qnl-eval-exit")).toHaveCount(1);
    await page.clock.runFor(599);
    await settlePage(page);
    expect(new URL(page.url()).pathname).toBe("/eval");
    await page.clock.runFor(1);
    await page.waitForURL(/\/first-meeting\?/);
    expect(new URL(page.url()).search).toBe(firstMeetingSearch);
  });

  test("Edit the response instead edits it in place and sends the user's version beside the verdict", async ({ page, backend, shot }) => {
    await signIn(page, USER);
    backend.on(PROMPTS, { json: threePrompts });
    await page.goto("/eval");
    await page.getByRole("button", { name: "Edit the response instead" }).click();
    const field = page.getByRole("textbox", { name: "Your version of the response" });
    await expect(field).toBeFocused();
    await expect(field).toHaveValue("yes! be there by 8");
    const sendMine = page.getByRole("button", { name: "Send my version" });
    // Nothing changed yet, and blank: nothing to send.
    await expect(sendMine).toBeDisabled();
    await field.fill("   ");
    await expect(sendMine).toBeDisabled();
    // Cancel gives the response back and sends nothing.
    await page.getByRole("button", { name: "Cancel" }).click();
    await expect(bubbles(page)).toHaveText(["are you coming tonight?", "yes! be there by 8"]);
    await expect(page.getByRole("button", { name: "That's me" })).toBeVisible();

    await page.getByRole("button", { name: "Edit the response instead" }).click();
    await field.fill("  omw, there at 8:30 ");
    await shot("eval-edit");
    await sendMine.click();
    await expect(progress(page)).toHaveText("2 of 3");
    await expect(bubbles(page)).toHaveText(["did you read my draft", "not yet, tomorrow morning"]);
    await backend.waitForRequest(JUDGMENTS);
    expect(backend.requestsTo(JUDGMENTS).map((request) => request.text())).toEqual(['{"promptId":11,"verdict":"edit","edited":"omw, there at 8:30"}']);
  });

  test("a verdict that cannot be delivered is dropped and the page goes on", async ({ page, backend }) => {
    await signIn(page, USER);
    backend.on(PROMPTS, { json: threePrompts });
    backend.on(JUDGMENTS, { status: 500, body: "no" }, { drop: true });
    await page.goto("/eval");
    await page.getByRole("button", { name: "That's me" }).click();
    await expect(progress(page)).toHaveText("2 of 3");
    await page.getByRole("button", { name: "That's me" }).click();
    await expect(progress(page)).toHaveText("3 of 3");
    await backend.waitForRequest(JUDGMENTS, { nth: 2 });
  });

  const loadFailures = [
    { name: "a backend that is down", reply: { drop: true as const }, message: "Failed to fetch" },
    { name: "an error status", reply: { status: 503, body: "starting" }, message: "HTTP 503" },
  ];
  for (const { name, reply, message } of loadFailures) {
    test(`${name} shows the load error with the dev script in monospace`, async ({ page, backend, shot }) => {
      await signIn(page, USER);
      backend.on(PROMPTS, reply);
      await page.goto("/eval");
      const error = page.getByRole("alert");
      await expect(error).toHaveText(`Couldn't load eval prompts: ${message}. The backend may be down — check ./scripts/dev.sh.`);
      await expect(error.locator("code")).toHaveText("./scripts/dev.sh");
      expect(await error.locator("code").evaluate((code) => getComputedStyle(code).fontFamily)).toContain("monospace");
      expect(backend.requestsTo(PROMPTS)).toHaveLength(1);
      if (message === "Failed to fetch") await shot("eval-load-error");
    });
  }

  test("an answer without a prompts list stays on preparing…", async ({ page, backend }) => {
    await signIn(page, USER);
    backend.on(PROMPTS, { json: { items: [] } });
    await page.goto("/eval");
    await backend.waitForRequest(PROMPTS);
    await settlePage(page);
    await expect(page.getByText("preparing…")).toBeVisible();
  });

  test("an empty prompts list goes straight on to the first meeting", async ({ page, backend }) => {
    await signIn(page, USER);
    backend.on(PROMPTS, { json: { prompts: [] } });
    await page.goto("/eval");
    await page.waitForURL(/\/first-meeting\?/);
    expect(new URL(page.url()).search).toBe(firstMeetingSearch);
    expect(backend.requestsTo(JUDGMENTS)).toEqual([]);
  });

  test("without a user it waits on preparing… and asks nothing", async ({ page, backend }) => {
    await page.goto("/eval");
    await expect(page.getByText("preparing…")).toBeVisible();
    await settlePage(page);
    expect(backend.requests).toEqual([]);
  });
});

test("a whole run: curate, train and eval lead to the first meeting", async ({ page, backend }) => {
  await signIn(page, USER);
  await page.emulateMedia({ reducedMotion: "reduce" });
  const event = (stage: string, name: string, data: Record<string, unknown> = {}, status = "running") => ({
    data: { job_id: "job-1", seq: 1, stage, event: name, status, timestamp: "2030-01-01T08:41:07Z", data },
  });
  // The backend replays the whole history to every stream, as the real service does.
  backend.on(EVENTS, {
    sse: [
      event("ingest", "items_pushed_via_native", { items: 2, kind: "imessage" }),
      event("curate", "curate_started"),
      event("curate", "curate_completed", { input_conversations: 2, output_completions: 2, style_profile_summary: ["brief."] }),
      event("train", "mlx_train_starting", { iters: 2 }),
      event("train", "mlx_step", { step: 1, train_loss: 1.5, val_loss: 1.6 }),
      event("train", "mlx_step", { step: 2, train_loss: 1.1, val_loss: 1.3 }),
      event("train", "mlx_train_completed", { train_loss: 1.1 }),
      event("finish", "job_finished", {}, "completed"),
      { data: "[DONE]" },
    ],
  });
  backend.on(PROMPTS, { json: { prompts: [{ id: 1, situation: "hi", response: "hey" }] } });

  await page.goto(`/curate?job=job-1&user=${encodeURIComponent(USER)}`);
  await page.getByRole("button", { name: "Continue" }).click();
  await page.waitForURL(/\/train\?/);
  await expect(page.getByText("your model is ready.")).toBeVisible();
  await page.waitForURL(/\/eval\?/);
  await page.getByRole("button", { name: "That's me" }).click();
  await page.waitForURL(/\/first-meeting\?/);
  expect(new URL(page.url()).search).toBe(firstMeetingSearch);
  expect(backend.requestsTo(JUDGMENTS).map((request) => request.json())).toEqual([{ promptId: 1, verdict: "accept" }]);
  expect(backend.requestsTo(EVENTS).map((request) => request.params)).toEqual([
    { user: USER, job: "job-1" },
    { user: USER, job: "job-1" },
  ]);
});
