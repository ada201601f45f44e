// The curate page: source counts polled from the backend, the run's ingest and curation
// narrated from its event stream, the style profile, and Continue to the train page.
import type { Page } from "@playwright/test";
import { expect as baseExpect, finishAnimations, holdClock, settlePage, test } from "../support/fixtures.ts";

// Pages and their streams take a moment on a busy machine.
const expect = baseExpect.configure({ timeout: 15_000 });
test.describe.configure({ timeout: 60_000 });

// Times are shown in the user's zone; digits are grouped as the user's locale does.
test.use({ timezoneId: "Europe/Berlin", locale: "en-US" });

const USER = "ana maría";
const JOB = "job 7/α";
const curatePath = `/curate?job=${encodeURIComponent(JOB)}&user=${encodeURIComponent(USER)}`;
const EVENTS = "GET /v1/users/:user/runs/:job/events";
const STATUS = "GET /v1/users/:user/status";

// One run event as the backend sends it.
const runEvent = (stage: string, event: string, data: Record<string, unknown> = {}, timestamp = "2030-01-01T08:41:07Z") => ({
  data: { job_id: JOB, seq: 1, stage, event, status: "running", timestamp, data },
});

const eventLines = (page: Page) => page.locator(".qnl-curate-event");
const countRows = (page: Page) => page.locator(".qnl-curate-count");

test.describe("curate page", () => {
  test("narrates a run live, then shows the style profile and continues to the train page", async ({ page, backend, shot }) => {
    let finishCuration!: () => void;
    const curationDone = new Promise<void>((done) => (finishCuration = done));
    backend.on(STATUS, {
      json: {
        raw_source_breakdown: [
          { kind: "text", item_count: 40 },
          { kind: "imessage", item_count: 1200 },
          { kind: "notes", item_count: 2 },
          { kind: "document", item_count: 0 },
        ],
      },
    });
    backend.on(EVENTS, {
      sse: [
        runEvent("ingest", "items_pushed_via_native", { items: 1200, kind: "imessage" }),
        runEvent("ingest", "items_pushed_via_native", { items: 1, kind: "notes" }),
        runEvent("ingest", "source_uploaded", { items: 41, filename: "plan.md", kind: "document" }),
        { data: "keep-alive text that is not JSON" },
        runEvent("ingest", "ingest_completed", { items: 1242, kinds: ["imessage", "text"] }),
        runEvent("curate", "curate_started"),
        runEvent("curate", "dedupe_completed", { removed: 12, superseded_items: 0 }),
        runEvent("train", "mlx_step", { step: 1, train_loss: 2 }),
        { until: curationDone },
        runEvent("curate", "quality_filter", { filtered: 30 }),
        runEvent("curate", "pii_filter", { filtered: 2 }),
        runEvent("curate", "style_profile_built", { samples: 9 }),
        runEvent("curate", "curate_completed", {
          input_conversations: 1200,
          output_completions: 800,
          dropped_short: 30,
          style_profile_summary: ["You write short, lower-case replies.", 3, "You sign off with “x”."],
        }),
        { data: "[DONE]" },
      ],
    });

    await page.goto(curatePath);
    await expect(page.getByText("Step 2 of 3 · Reading your writing")).toBeVisible();
    await expect(page.getByRole("heading", { name: "Reading you." })).toBeVisible();
    await expect(countRows(page)).toHaveText(["Messages1,200", "Notes42"]);
    await expect(page.locator(".qnl-curate-total")).toHaveText("1,242 items");
    await expect(eventLines(page)).toHaveText([
      "09:41Read 1,200 items from Messages.",
      "09:41Read 1 item from Notes.",
      "09:41Added 41 items from plan.md.",
      "09:41Read 1,242 items.",
      "09:41Curating your writing.",
      "09:41Removed 12 duplicates.",
    ]);
    // The user id and the job id went out as one encoded segment each.
    const [stream] = backend.requestsTo(EVENTS);
    expect(stream!.path).toBe(`/v1/users/${encodeURIComponent(USER)}/runs/${encodeURIComponent(JOB)}/events`);
    await expect(page.getByRole("button", { name: "Continue" })).toHaveCount(0);
    await finishAnimations(page);
    await shot("curate-mid-run");

    finishCuration();
    await expect(page.locator(".qnl-curate-profile .qnl-visually-hidden")).toHaveText([
      "You write short, lower-case replies.",
      "You sign off with “x”.",
    ]);
    await expect(eventLines(page).last()).toHaveText("09:41Curate finished — kept 800 of 1,200 conversations.");
    await expect(eventLines(page)).toHaveCount(10);
    await finishAnimations(page);
    await shot("curate-complete");
    // One stream for the page (the train page opens its own after Continue).
    expect(backend.requestsTo(EVENTS)).toHaveLength(1);
    await page.getByRole("button", { name: "Continue" }).click();
    await page.waitForURL(/\/train\?/);
    expect(new URL(page.url()).search).toBe(`?job=${encodeURIComponent(JOB)}&user=${encodeURIComponent(USER)}`);
  });

  test("reveals built style-profile lines letter by letter and completes on job_finished", async ({ page, backend }) => {
    backend.on(EVENTS, {
      sse: [
        runEvent("curate", "curate_completed", { input_conversations: 1200, output_completions: 800, dropped_short: 0 }),
        runEvent("finish", "job_finished", { reason: "trainer crashed" }),
      ],
      keepOpen: true,
    });
    await page.goto(curatePath);
    const profile = page.locator(".qnl-curate-profile li");
    await expect(profile.locator(".qnl-visually-hidden")).toHaveText([
      "Read 1,200 conversations from your writing.",
      "Kept 800 examples that look like you on a good day.",
    ]);
    const delays = await profile.first().locator(".qnl-letter").evaluateAll((letters) =>
      letters.slice(0, 3).map((letter) => (letter as HTMLElement).style.animationDelay),
    );
    expect(delays).toEqual(["0ms", "28ms", "56ms"]);
    await expect(page.getByRole("button", { name: "Continue" })).toBeVisible();
    // job_finished closed the stream although the backend kept it open.
    await backend.requestsTo(EVENTS)[0]!.clientGone;
  });

  test("at 1920 × 1080 a long narration keeps Continue wholly in the window", async ({ page, backend, shot }) => {
    await page.setViewportSize({ width: 1920, height: 1080 });
    backend.on(EVENTS, {
      sse: [
        ...Array.from({ length: 40 }, (_, index) => runEvent("ingest", "source_uploaded", { items: index + 1, filename: `letter-${index + 1}.md` })),
        runEvent("curate", "curate_completed", { input_conversations: 1200, output_completions: 800, dropped_short: 0 }),
        runEvent("finish", "job_finished", {}),
      ],
      keepOpen: true,
    });
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto(curatePath);
    const continueButton = page.getByRole("button", { name: "Continue" });
    await expect(continueButton).toBeVisible();
    await expect(eventLines(page)).toHaveCount(41);
    const box = (await continueButton.boundingBox())!;
    expect(box.y).toBeGreaterThanOrEqual(0);
    expect(box.y + box.height).toBeLessThanOrEqual(1080);
    // The page is taller than the window: Continue stays at its bottom edge, not below it.
    expect(await page.evaluate(() => document.documentElement.scrollHeight)).toBeGreaterThan(1080);
    await shot("curate-long-1920x1080");
  });

  test("polls the counts every 1500 ms; a failed poll keeps what is shown", async ({ page, backend }) => {
    await holdClock(page);
    backend.on(
      STATUS,
      { json: { raw_source_breakdown: [] } },
      { json: { raw_source_breakdown: [{ kind: "email_mbox", item_count: 3 }] } },
      { status: 503, body: "busy" },
      { json: { raw_source_breakdown: [{ kind: "email_mbox", item_count: 3 }, { kind: "whatsapp", item_count: 5 }] } },
    );
    backend.on(EVENTS, { sse: [], keepOpen: true });
    await page.goto(curatePath);
    await backend.waitForRequest(STATUS);
    await settlePage(page);
    await expect(page.locator(".qnl-curate-total")).toHaveText("counting…");
    await expect(page.getByText("Reading from your connected sources…")).toBeVisible();

    await page.clock.runFor(1499);
    await settlePage(page);
    expect(backend.requestsTo(STATUS)).toHaveLength(1);
    await page.clock.runFor(1);
    await backend.waitForRequest(STATUS, { nth: 2 });
    await expect(countRows(page)).toHaveText(["Mail3"]);

    await page.clock.runFor(1500);
    await backend.waitForRequest(STATUS, { nth: 3 });
    await settlePage(page);
    await expect(countRows(page)).toHaveText(["Mail3"]);

    await page.clock.runFor(1500);
    await backend.waitForRequest(STATUS, { nth: 4 });
    await expect(countRows(page)).toHaveText(["WhatsApp5", "Mail3"]);
    await expect(page.locator(".qnl-curate-total")).toHaveText("8 items");
    expect(backend.requestsTo(STATUS).every((request) => request.params.user === USER)).toBe(true);
  });

  test("without a job there is nothing to follow unless a run goes", async ({ page, backend }) => {
    await page.goto(`/curate?user=${encodeURIComponent(USER)}`);
    await expect(page.locator("main")).toHaveText("no curate job in progress");
    await settlePage(page);
    // Only the question whether a run goes (none does).
    expect(backend.requests.map((r) => `${r.method} ${r.path}`)).toEqual([
      `GET /v1/users/${encodeURIComponent(USER)}/status`,
    ]);
  });

  test("a window opened while a run goes follows it", async ({ page, backend }) => {
    backend.on(STATUS, { json: { raw_source_breakdown: [], latest_run: { job_id: JOB, state: "running" } } });
    backend.on(EVENTS, { sse: [runEvent("curate", "curate_started")], keepOpen: true });
    await page.goto(`/curate?user=${encodeURIComponent(USER)}`);
    await page.waitForURL((url) => url.searchParams.get("job") === JOB);
    await expect(eventLines(page)).toHaveText(["09:41Curating your writing."]);
  });

  test("the base model's download is one line, and so is the reason there is none", async ({ page, backend }) => {
    const release = (() => {
      let open!: () => void;
      const until = new Promise<void>((done) => (open = done));
      return { open, until };
    })();
    backend.on(EVENTS, {
      sse: [
        runEvent("curate", "curate_started"),
        runEvent("model", "base_model_download", { model: "m", bytes_done: 45_100_000, bytes_total: 269_060_000 }),
        runEvent("model", "base_model_download", { model: "m", bytes_done: 134_530_000, bytes_total: 269_060_000 }),
        { until: release.until },
        runEvent("model", "base_model_unavailable", { model: "m", reason: "no network: could not reach the model hub" }),
      ],
      keepOpen: true,
    });
    await page.goto(curatePath);
    const line = page.locator(".qnl-curate-model");
    await expect(line).toHaveText("Downloading the base model · 134.5 of 269.1 MB (50%)");
    release.open();
    await expect(line).toHaveText("No base model: no network: could not reach the model hub. Training the quick model instead.");
    await expect(line).toHaveCount(1);
    // Model-stage events are no event lines.
    await expect(eventLines(page)).toHaveText(["09:41Curating your writing."]);
  });

  test("without any user id it waits and asks the backend nothing", async ({ page, backend }) => {
    await page.goto(`/curate?job=${encodeURIComponent(JOB)}`);
    await expect(page.locator(".qnl-curate-total")).toHaveText("counting…");
    await settlePage(page);
    expect(backend.requests).toEqual([]);
  });
});
