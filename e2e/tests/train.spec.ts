// The train page: loss, steps and time left from the run's event stream, the loss curve, and
// the two endings (on to the eval page, or the failure view).
import type { Page } from "@playwright/test";
import { expect as baseExpect, finishAnimations, holdClock, settlePage, test } from "../support/fixtures.ts";

// Pages and their streams take a moment on a busy machine.
const expect = baseExpect.configure({ timeout: 15_000 });
test.describe.configure({ timeout: 60_000 });

test.use({ locale: "en-US" });

const USER = "ana maría";
const JOB = "job 7/α";
const trainPath = `/train?job=${encodeURIComponent(JOB)}&user=${encodeURIComponent(USER)}`;
const EVENTS = "GET /v1/users/:user/runs/:job/events";

const runEvent = (stage: string, event: string, data: Record<string, unknown> = {}, status = "running") => ({
  data: { job_id: JOB, seq: 1, stage, event, status, timestamp: "2030-01-01T08:41:07Z", data },
});
const step = (n: number, trainLoss: number | null, valLoss: number | null = null) =>
  runEvent("train", "mlx_step", { step: n, train_loss: trainLoss, val_loss: valLoss });
const finished = (status: "completed" | "failed") =>
  runEvent("finish", "job_finished", status === "failed" ? { reason: "trainer crashed", stage: "train" } : {}, status);

// A gate the test opens to let the stream go on.
function gate(): { open: () => void; until: Promise<void> } {
  let open!: () => void;
  const until = new Promise<void>((done) => (open = done));
  return { open, until };
}

const figure = (page: Page, name: string) => page.locator(`[data-figure="${name}"]`);

test.describe("train page", () => {
  test("follows the steps: total, loss, estimate and the curve", async ({ page, backend }) => {
    await holdClock(page);
    const started = gate();
    const firstStep = gate();
    const stepped = gate();
    backend.on(EVENTS, {
      sse: [
        // The history of a run opened late: ingest and curate events are not for this page.
        runEvent("ingest", "items_pushed_via_native", { items: 3, kind: "imessage" }),
        runEvent("curate", "curate_completed", { input_conversations: 3 }),
        runEvent("train", "mlx_train_starting", { iters: 600 }),
        { until: started.until },
        step(0, 3.2),
        { until: firstStep.until },
        step(60, null, 2.9),
        step(90, null, null),
        { until: stepped.until },
        step(120, 2.4),
        step(180, 2.1),
        step(240, 1.874),
      ],
      keepOpen: true,
    });
    await page.goto(trainPath);
    await expect(page.getByRole("heading", { name: "Training your model." })).toBeVisible();
    await expect(page.getByText("Step 3 of 3 · Training")).toBeVisible();
    await expect(figure(page, "step")).toHaveText("0 / 600");
    await expect(figure(page, "loss")).toHaveText("0.000");
    await expect(page.getByText("About 40 minutes. We'll notify you when it's ready.")).toBeVisible();
    const curve = page.getByRole("img", { name: "Training loss curve" });
    await expect(curve.locator("line")).toHaveCount(4);
    await expect(curve.locator("path")).toHaveCount(0);

    started.open();
    await expect(figure(page, "loss")).toHaveText("3.200");
    await expect(figure(page, "step")).toHaveText("0 / 600");
    // Step 0 keeps the estimate.
    await expect(page.getByText("About 40 minutes.", { exact: false })).toBeVisible();
    firstStep.open();
    // val_loss stands in for a missing train_loss; the step without any loss changed nothing.
    await expect(figure(page, "step")).toHaveText("60 / 600");
    await expect(figure(page, "loss")).toHaveText("2.900");

    // Three minutes later, step 240 of 600: (600 − 240) × 3 ÷ 240 = 4.5 → about 5 minutes.
    await page.clock.runFor(3 * 60_000);
    stepped.open();
    await expect(figure(page, "step")).toHaveText("240 / 600");
    await expect(figure(page, "loss")).toHaveText("1.874");
    await expect(page.getByText("About 5 minutes. We'll notify you when it's ready.")).toBeVisible();
    await expect(curve.locator("path")).toHaveAttribute("d", /^M 0 10 L 48 [\d.]+ L 96 [\d.]+ L 144 [\d.]+ L 192 170$/);
    for (const [index, y] of ["40", "80", "120", "160"].entries()) {
      await expect(curve.locator("line").nth(index)).toHaveAttribute("y1", y);
    }
  });

  test("draws the curve of a run in progress", async ({ page, backend, shot }) => {
    const losses = [3.1, 2.7, 2.75, 2.3, 2.05, 1.9, 1.82, 1.7, 1.66, 1.61];
    backend.on(EVENTS, {
      sse: [
        runEvent("train", "mlx_train_starting", { iters: 200 }),
        ...losses.map((loss, index) => step(index * 10, loss)),
      ],
      keepOpen: true,
    });
    await page.goto(trainPath);
    await expect(figure(page, "step")).toHaveText("90 / 200");
    await expect(figure(page, "loss")).toHaveText("1.610");
    const path = page.getByRole("img", { name: "Training loss curve" }).locator("path");
    await expect(path).toHaveAttribute("d", /^M 0 10 L 24 [\d.]+( L [\d.]+ [\d.]+){7} L 216 170$/);
    await finishAnimations(page);
    expect(await path.evaluate((element) => getComputedStyle(element).strokeDashoffset)).toBe("0px");
    await shot("train-curve");
  });

  test("a completed run says the model is ready and opens the eval page 1800 ms later", async ({ page, backend }) => {
    await holdClock(page);
    backend.on(EVENTS, {
      sse: [
        runEvent("train", "mlx_train_starting", { iters: 2 }),
        step(1, 1.5),
        runEvent("train", "mlx_train_completed", { train_loss: 1.25 }),
        finished("completed"),
        { data: "[DONE]" },
      ],
    });
    await page.goto(trainPath);
    await expect(page.getByText("your model is ready.")).toBeVisible();
    await page.clock.runFor(1799);
    await settlePage(page);
    expect(new URL(page.url()).pathname).toBe("/train");
    await page.clock.runFor(1);
    await page.waitForURL(/\/eval\?/);
    expect(new URL(page.url()).search).toBe(`?user=${encodeURIComponent(USER)}`);
  });

  test("a failed run shows the failure and the audit hint, and stays", async ({ page, backend, shot }) => {
    await holdClock(page);
    backend.on(EVENTS, { sse: [runEvent("train", "mlx_train_starting", { iters: 100 }), finished("failed")], keepOpen: true });
    await page.goto(trainPath);
    await expect(page.getByText("training failed.")).toBeVisible();
    await expect(page.getByText(`see ~/.local/share/quenloft/storage/users/${USER}/audit.jsonl`)).toBeVisible();
    // job_finished closed the stream although the backend kept it open.
    await backend.requestsTo(EVENTS)[0]!.clientGone;
    await page.clock.runFor(10_000);
    await settlePage(page);
    expect(new URL(page.url()).pathname).toBe("/train");
    await finishAnimations(page);
    await shot("train-failed");
  });

  test("without a job there is no training to follow", async ({ page, backend }) => {
    await page.goto(`/train?user=${encodeURIComponent(USER)}`);
    await expect(page.locator("main")).toHaveText("no training in progress");
    await settlePage(page);
    expect(backend.requests).toEqual([]);
  });
});
