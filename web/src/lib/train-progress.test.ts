import { describe, expect, it } from "vitest";
import { lossCurvePath } from "./loss-curve";
import { platformWords } from "./platform-words";
import {
  auditHint,
  etaText,
  evalUrl,
  INITIAL_TRAIN_PROGRESS,
  lossText,
  reduceTrainMessage,
  resultTitle,
  stepText,
  type TrainProgress,
} from "./train-progress";

// Feeds messages at the given elapsed minutes (objects as their JSON text).
function feed(messages: readonly (readonly [unknown, number?])[], from: TrainProgress = INITIAL_TRAIN_PROGRESS) {
  let progress = from;
  let closedAt: number | null = null;
  messages.forEach(([message, minutes = 0], index) => {
    const step = reduceTrainMessage(progress, typeof message === "string" ? message : JSON.stringify(message), minutes);
    progress = step.progress;
    if (step.close && closedAt === null) closedAt = index;
  });
  return { progress, closedAt };
}

describe("the train reducer", () => {
  it("starts at loss 0, step 0 of 100, about 40 minutes", () => {
    expect(INITIAL_TRAIN_PROGRESS).toEqual({ loss: 0, step: 0, totalSteps: 100, series: [], etaMinutes: 40, result: "none" });
  });

  const unchanged: [name: string, message: unknown][] = [
    ["mlx_step without a numeric loss", { event: "mlx_step", data: { step: 3, train_loss: "1.2", val_loss: null } }],
    ["mlx_step without a numeric step", { event: "mlx_step", data: { step: "3", train_loss: 1.2 } }],
    ["mlx_step without data", { event: "mlx_step" }],
    ["text that is not JSON", "{oops"],
    ["an event of no interest", { stage: "curate", event: "curate_completed", data: {} }],
  ];
  it.each(unchanged)("%s changes nothing", (_name, message) => {
    const { progress, closedAt } = feed([[message, 5]]);
    expect(progress).toBe(INITIAL_TRAIN_PROGRESS);
    expect(closedAt).toBeNull();
  });

  const totals: [name: string, data: unknown, total: number][] = [
    ["iters 600", { iters: 600 }, 600],
    ["iters as text", { iters: "600" }, 100],
    ["no data", undefined, 100],
  ];
  it.each(totals)("mlx_train_starting with %s → %d steps", (_name, data, total) => {
    const { progress } = feed([[{ stage: "train", event: "mlx_train_starting", data }]]);
    expect(progress.totalSteps).toBe(total);
    expect(stepText(progress.step, progress.totalSteps, "en-US")).toBe(`0 / ${total}`);
  });

  it("takes train_loss, else val_loss, appends to the series and estimates the time left", () => {
    const { progress } = feed([
      [{ event: "mlx_train_starting", data: { iters: 600 } }],
      [{ event: "mlx_step", data: { step: 0, train_loss: 3 } }, 0.5],
      [{ event: "mlx_step", data: { step: 60, val_loss: 2.5 } }, 2],
      [{ event: "mlx_step", data: { step: 120, train_loss: 2, val_loss: 9 } }, 3],
    ]);
    expect(progress.series).toEqual([
      { step: 0, loss: 3 },
      { step: 60, loss: 2.5 },
      { step: 120, loss: 2 },
    ]);
    expect([progress.loss, progress.step]).toEqual([2, 120]);
    // (600 − 120) × 3 ÷ 120 = 12
    expect(progress.etaMinutes).toBe(12);
  });

  const etas: [name: string, step: number, minutes: number, eta: number][] = [
    ["step 0 keeps the estimate", 0, 10, 40],
    ["rounded", 30, 1, 2], // 70 × 1 ÷ 30 = 2.33
    ["never below one minute", 99, 0.1, 1],
    ["past the announced total", 150, 5, 1],
  ];
  it.each(etas)("ETA: %s", (_name, step, minutes, eta) => {
    const { progress } = feed([[{ event: "mlx_step", data: { step, train_loss: 1 } }, minutes]]);
    expect(progress.etaMinutes).toBe(eta);
  });

  // The trainer's measured times win over the page's own reckoning.
  const measured: [name: string, messages: [unknown, number?][], eta: number][] = [
    ["seconds_left at the start", [[{ event: "mlx_train_starting", data: { iters: 60, step_seconds: 2, seconds_left: 600 } }]], 10],
    ["step_seconds × steps without seconds_left", [[{ event: "mlx_train_starting", data: { iters: 60, step_seconds: 30 } }]], 30],
    ["neither at the start keeps 40", [[{ event: "mlx_train_starting", data: { iters: 60 } }]], 40],
    ["seconds_left of a step", [[{ event: "mlx_step", data: { step: 10, train_loss: 1, seconds_left: 150 } }, 50]], 3],
    ["under a minute left reads one", [[{ event: "mlx_step", data: { step: 10, train_loss: 1, seconds_left: 5 } }, 50]], 1],
    ["a step without it falls back to the elapsed time", [[{ event: "mlx_step", data: { step: 50, train_loss: 1, seconds_left: "soon" } }, 10]], 10],
    ["step 0 with it", [[{ event: "mlx_step", data: { step: 0, train_loss: 1, seconds_left: 240 } }]], 4],
  ];
  it.each(measured)("ETA measured: %s", (_name, messages, eta) => {
    expect(feed(messages).progress.etaMinutes).toBe(eta);
  });

  it("mlx_train_completed sets the final loss when numeric and the step to the total", () => {
    const start = feed([[{ event: "mlx_train_starting", data: { iters: 200 } }], [{ event: "mlx_step", data: { step: 10, train_loss: 1.5 } }, 1]]);
    expect(feed([[{ event: "mlx_train_completed", data: { train_loss: 0.75 } }]], start.progress).progress).toMatchObject({ loss: 0.75, step: 200 });
    expect(feed([[{ event: "mlx_train_completed", data: {} }]], start.progress).progress).toMatchObject({ loss: 1.5, step: 200 });
  });

  const endings: [name: string, message: unknown, result: string][] = [
    ["completed", { stage: "finish", event: "job_finished", status: "completed" }, "ok"],
    ["failed", { stage: "finish", event: "job_finished", status: "failed", data: { reason: "x" } }, "fail"],
    ["without a status", { event: "job_finished" }, "fail"],
    ["stopped by the user", { stage: "finish", event: "job_finished", status: "stopped", data: { reason: "user" } }, "stopped"],
    ["[DONE]", "[DONE]", "none"],
  ];
  it.each(endings)("job end %s closes with result %s", (_name, message, result) => {
    const { progress, closedAt } = feed([[message]]);
    expect(progress.result).toBe(result);
    expect(closedAt).toBe(0);
  });
});

describe("texts", () => {
  it("formats the loss, the steps, the hint and the eval address", () => {
    expect([lossText(0), lossText(2.34567), lossText(10)]).toEqual(["0.000", "2.346", "10.000"]);
    expect(stepText(1200, 12000, "en-US")).toBe("1,200 / 12,000");
    expect([1, 2, 40].map(etaText)).toEqual([
      "About 1 minute. We'll notify you when it's ready.",
      "About 2 minutes. We'll notify you when it's ready.",
      "About 40 minutes. We'll notify you when it's ready.",
    ]);
    expect(auditHint("ana b", platformWords("macos").usersDir)).toBe("see ~/.qnl-dev/storage/users/ana b/audit.jsonl");
    expect(auditHint("ana b", platformWords("linux").usersDir)).toBe(
      "see ~/.local/share/quenloft/storage/users/ana b/audit.jsonl",
    );
    expect(evalUrl("ana b/1")).toBe("/eval?user=ana%20b%2F1");
    expect(["ok", "fail", "stopped"].map((r) => resultTitle(r as "ok"))).toEqual([
      "your model is ready.",
      "training failed.",
      "training stopped.",
    ]);
  });
});

describe("loss curve path", () => {
  const cases: [name: string, series: [number, number][], total: number, path: string][] = [
    ["nothing for an empty series", [], 100, ""],
    ["a falling series spans the band", [[0, 2], [50, 1.5], [100, 1]], 100, "M 0 10 L 240 90 L 480 170"],
    ["a flat series sits at the top of a 0.5 range", [[0, 1], [25, 1]], 100, "M 0 10 L 120 10"],
    ["a small spread uses the 0.5 minimum range", [[0, 1.25], [300, 1]], 600, "M 0 10 L 240 90"],
    ["arrival order, also when steps go back", [[20, 1], [10, 2]], 40, "M 240 170 L 120 10"],
    ["no steps announced: every point at x = 0", [[3, 1]], 0, "M 0 10"],
  ];
  it.each(cases)("%s", (_name, series, total, path) => {
    expect(lossCurvePath(series.map(([step, loss]) => ({ step, loss })), total)).toBe(path);
  });
});
