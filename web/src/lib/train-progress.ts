// The train page without the DOM: the training state reduced from the run's stream, and its texts.
import { eventData, finiteNumber, groupedNumber, readRunMessage } from "./run-events";
import { WORDS } from "./platform-words";

/** One point of the loss curve. */
export interface LossPoint {
  readonly step: number;
  readonly loss: number;
}

/** How the run ended: not yet, completed, failed, or stopped (by the user, a deletion, a shutdown). */
export type TrainResult = "none" | "ok" | "fail" | "stopped";

/** What the train page shows. */
export interface TrainProgress {
  readonly loss: number;
  readonly step: number;
  readonly totalSteps: number;
  readonly series: readonly LossPoint[];
  readonly etaMinutes: number;
  readonly result: TrainResult;
}

/** The minutes left from a number of seconds measured by the trainer, at least 1; null without one. */
function measuredMinutes(seconds: number | null): number | null {
  return seconds === null || seconds < 0 ? null : Math.max(1, Math.round(seconds / 60));
}

/** Steps assumed until the trainer says how many it runs. */
export const DEFAULT_TOTAL_STEPS = 100;

export const INITIAL_TRAIN_PROGRESS: TrainProgress = {
  loss: 0,
  step: 0,
  totalSteps: DEFAULT_TOTAL_STEPS,
  series: [],
  etaMinutes: 40,
  result: "none",
};

/** The progress after one stream message, and whether the stream is to be closed. */
export interface TrainStep {
  readonly progress: TrainProgress;
  readonly close: boolean;
}

/**
 * Applies one stream message (its data text). The estimate of the time left comes from the
 * trainer's measured `seconds_left` (or `step_seconds` × steps at the start) when the events
 * carry them; otherwise from `elapsedMinutes`, the time since the page was first shown.
 * "[DONE]" and "job_finished" close the stream; the run's result comes from "job_finished" alone.
 */
export function reduceTrainMessage(progress: TrainProgress, data: string, elapsedMinutes: number): TrainStep {
  const message = readRunMessage(data);
  if (message.kind === "done") return { progress, close: true };
  if (message.kind === "skip") return { progress, close: false };
  const { event } = message;
  const fields = eventData(event) ?? {};
  switch (event.event) {
    case "job_finished":
      return { progress: { ...progress, result: finishedResult(event.status) }, close: true };
    case "mlx_train_starting": {
      const totalSteps = finiteNumber(fields.iters) ?? DEFAULT_TOTAL_STEPS;
      const stepSeconds = finiteNumber(fields.step_seconds);
      const etaMinutes =
        measuredMinutes(finiteNumber(fields.seconds_left)) ??
        measuredMinutes(stepSeconds === null ? null : stepSeconds * totalSteps) ??
        progress.etaMinutes;
      return { progress: { ...progress, totalSteps, etaMinutes }, close: false };
    }
    case "mlx_step": {
      const step = finiteNumber(fields.step);
      const loss = finiteNumber(fields.train_loss) ?? finiteNumber(fields.val_loss);
      if (step === null || loss === null) return { progress, close: false };
      const etaMinutes =
        measuredMinutes(finiteNumber(fields.seconds_left)) ??
        (step > 0
          ? Math.max(1, Math.round(((progress.totalSteps - step) * elapsedMinutes) / step))
          : progress.etaMinutes);
      return {
        progress: { ...progress, series: [...progress.series, { step, loss }], loss, step, etaMinutes },
        close: false,
      };
    }
    case "mlx_train_completed":
      return {
        progress: { ...progress, loss: finiteNumber(fields.train_loss) ?? progress.loss, step: progress.totalSteps },
        close: false,
      };
    default:
      return { progress, close: false };
  }
}

/** The result a "job_finished" event's `status` gives. */
export function finishedResult(status: unknown): TrainResult {
  if (status === "completed") return "ok";
  return status === "stopped" ? "stopped" : "fail";
}

/** The loss as shown: three decimals. */
export function lossText(loss: number): string {
  return loss.toFixed(3);
}

/** "{step} / {totalSteps}", both grouped by locale. */
export function stepText(step: number, totalSteps: number, locale?: string): string {
  return `${groupedNumber(step, locale)} / ${groupedNumber(totalSteps, locale)}`;
}

/** The estimate line under the heading. */
export function etaText(etaMinutes: number): string {
  return `About ${etaMinutes} ${etaMinutes === 1 ? "minute" : "minutes"}. We'll notify you when it's ready.`;
}

/** The hint shown under "training failed.": where the run's audit log lies. */
export function auditHint(userId: string, usersDir: string = WORDS.usersDir): string {
  return `see ${usersDir}/${userId}/audit.jsonl`;
}

/** The heading of an ended run's view. */
export function resultTitle(result: TrainResult): string {
  switch (result) {
    case "ok":
      return "your model is ready.";
    case "stopped":
      return "training stopped.";
    default:
      return "training failed.";
  }
}

/** The line under "training stopped.": the model trained before goes on answering. */
export const STOPPED_HINT = "Your previous model stays in use.";

/** The eval page after a completed run, the user id percent-encoded. */
export function evalUrl(userId: string): string {
  return `/eval?user=${encodeURIComponent(userId)}`;
}
