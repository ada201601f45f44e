// Step 3: the model training live (loss, steps, time left), then on to the eval page.
import { useEffect, useRef, useState } from "react";
import { AppColumn } from "../../components/app-column";
import { runEventsUrl } from "../../lib/backend-paths";
import { trainUrl } from "../../lib/curate-log";
import {
  auditHint,
  etaText,
  evalUrl,
  INITIAL_TRAIN_PROGRESS,
  lossText,
  reduceTrainMessage,
  resultTitle,
  STOPPED_HINT,
  stepText,
  type TrainProgress,
} from "../../lib/train-progress";
import { usePageQuery, queryUserId } from "../../lib/use-page-query";
import { useIdentity } from "../../lib/use-identity";
import { WORDS } from "../../lib/platform-words";
import { useRunStream } from "../../lib/use-run-stream";
import { useRunningJob } from "../../lib/use-running-job";
import { stopFailureText, stopRun } from "../../lib/run-control";
import { endedWhileShown, notifyRunEndWhenAway } from "../../lib/run-notice";
import { readRunMessage } from "../../lib/run-events";
import { LossCurveDrawing } from "./loss-curve-drawing";
import "./train.css";

/** How long "your model is ready." stays before the eval page opens. */
const READY_PAUSE_MS = 1800;

// The `timestamp` of a stream message, if it has one.
function eventTime(data: string): unknown {
  const message = readRunMessage(data);
  return message.kind === "event" ? message.event.timestamp : undefined;
}

export default function TrainPage() {
  const { user } = useIdentity();
  const query = usePageQuery();
  const jobId = query?.get("job") ?? "";
  const userId = queryUserId(query, user?.qnlUserId);
  const [progress, setProgress] = useState<TrainProgress>(INITIAL_TRAIN_PROGRESS);
  const shownAt = useRef(0);
  const latest = useRef<TrainProgress>(INITIAL_TRAIN_PROGRESS);

  const [stop, setStop] = useState<"idle" | "asking" | "asked">("idle");
  const [stopError, setStopError] = useState<string | null>(null);

  useEffect(() => {
    shownAt.current = Date.now();
  }, []);

  // Opened without a run (a new window, say): follow the one still going, if any.
  const runningJob = useRunningJob(userId, query !== null && jobId === "");
  useEffect(() => {
    if (runningJob !== null) window.location.replace(trainUrl(runningJob, userId));
  }, [runningJob, userId]);

  useRunStream(userId !== "" && jobId !== "" ? runEventsUrl(userId, jobId) : null, (data) => {
    const elapsedMinutes = (Date.now() - shownAt.current) / 60_000;
    const step = reduceTrainMessage(latest.current, data, elapsedMinutes);
    if (step.progress !== latest.current) {
      if (latest.current.result === "none" && step.progress.result !== "none" && endedWhileShown(eventTime(data), shownAt.current)) {
        void notifyRunEndWhenAway(step.progress.result);
      }
      latest.current = step.progress;
      setProgress(step.progress);
    }
    return step.close;
  });

  const askToStop = () => {
    setStop("asking");
    setStopError(null);
    stopRun(fetch, userId, jobId).then(
      () => setStop("asked"),
      (reason: unknown) => {
        setStop("idle");
        setStopError(stopFailureText(reason));
      },
    );
  };

  const result = progress.result;
  useEffect(() => {
    if (result !== "ok") return;
    const timer = setTimeout(() => window.location.assign(evalUrl(userId)), READY_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [result, userId]);

  if (query !== null && jobId === "") {
    return (
      <main className="qnl-app-page">
        <p className="qnl-train-missing">no training in progress</p>
      </main>
    );
  }

  if (result !== "none") {
    return (
      <main className="qnl-app-page">
        <div className="qnl-train-result" role="status">
          <h1 className="qnl-app-title qnl-anim-fade-up">{resultTitle(result)}</h1>
          {result === "fail" && <p className="qnl-train-hint qnl-mono">{auditHint(userId)}</p>}
          {result === "stopped" && (
            <p className="qnl-train-hint">
              {STOPPED_HINT}{" "}
              <a className="qnl-train-link" href="/chat">
                Back to your model
              </a>
            </p>
          )}
        </div>
      </main>
    );
  }

  return (
    <AppColumn
      width={620}
      step="Step 3 of 3 · Training"
      title={<span className="qnl-anim-fade-up">Training your model.</span>}
      subtitle={
        <span className="qnl-anim-fade-up" style={{ animationDelay: "100ms" }}>
          {etaText(progress.etaMinutes)}
        </span>
      }
    >
      <section className="qnl-train-panel">
        <div className="qnl-train-figures">
          <div>
            <span className="qnl-train-label">Loss</span>
            <span className="qnl-train-value qnl-mono" data-figure="loss">
              {lossText(progress.loss)}
            </span>
          </div>
          <div className="qnl-train-figure-right">
            <span className="qnl-train-label">Step</span>
            <span className="qnl-train-value qnl-mono" data-figure="step">
              {stepText(progress.step, progress.totalSteps)}
            </span>
          </div>
        </div>
        <LossCurveDrawing series={progress.series} totalSteps={progress.totalSteps} />
      </section>
      <p className="qnl-train-note">
        <span className="qnl-train-dot" aria-hidden="true" />
        You can close this window. The model is training {WORDS.trainingPlace} — {WORDS.yourComputer} will ping when it's ready.
      </p>
      <div className="qnl-train-stop">
        <button type="button" className="qnl-train-stop-button" onClick={askToStop} disabled={stop !== "idle"}>
          {stop === "idle" ? "Stop training" : "Stopping…"}
        </button>
        {stopError !== null && (
          <p className="qnl-train-stop-error" role="alert">
            {stopError}
          </p>
        )}
      </div>
    </AppColumn>
  );
}
