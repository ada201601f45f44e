// Step 2: what the backend read from each source, and the run's ingest and curation narrated live.
import { useEffect, useRef, useState } from "react";
import { AppColumn } from "../../components/app-column";
import { LetterReveal } from "../../components/letter-reveal";
import { runEventsUrl, userStatusUrl } from "../../lib/backend-paths";
import {
  countsSummary,
  EMPTY_CURATE_LOG,
  reduceCurateMessage,
  sourceCounts,
  trainUrl,
  type CurateLog,
  type SourceCount,
} from "../../lib/curate-log";
import { groupedNumber, readRunMessage } from "../../lib/run-events";
import { endedWhileShown, notifyRunEndWhenAway } from "../../lib/run-notice";
import { finishedResult } from "../../lib/train-progress";
import { usePageQuery, queryUserId } from "../../lib/use-page-query";
import { useIdentity } from "../../lib/use-identity";
import { useRunStream } from "../../lib/use-run-stream";
import { useRunningJob } from "../../lib/use-running-job";
import { curateUrl } from "../../lib/connect-state";
import "./curate.css";

/** How often the source counts are asked for again. */
const COUNTS_POLL_MS = 1500;
/** Time between the fade-ins of two event lines. */
const LINE_STAGGER_MS = 100;

export default function CuratePage() {
  const { user } = useIdentity();
  const query = usePageQuery();
  const jobId = query?.get("job") ?? "";
  const userId = queryUserId(query, user?.qnlUserId);
  const [counts, setCounts] = useState<readonly SourceCount[]>([]);
  const [log, setLog] = useState<CurateLog>(EMPTY_CURATE_LOG);

  // Opened without a run (a new window, say): follow the one still going, if any.
  const runningJob = useRunningJob(userId, query !== null && jobId === "");
  useEffect(() => {
    if (runningJob !== null) window.location.replace(curateUrl(runningJob, userId));
  }, [runningJob, userId]);

  // The counts, at once and then every 1500 ms for as long as the page is shown; a failed
  // or unreadable answer leaves them as they are.
  useEffect(() => {
    if (userId === "" || jobId === "") return;
    const controller = new AbortController();
    const poll = async () => {
      try {
        const response = await fetch(userStatusUrl(userId), { cache: "no-store", signal: controller.signal });
        if (!response.ok) return;
        const next = sourceCounts(await response.json());
        if (next !== null && !controller.signal.aborted) setCounts(next);
      } catch {
        // Tried again at the next tick.
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), COUNTS_POLL_MS);
    return () => {
      clearInterval(timer);
      controller.abort();
    };
  }, [userId, jobId]);

  // The log is reduced outside React's updates, so that the stream knows at once whether to close.
  const latestLog = useRef<CurateLog>(EMPTY_CURATE_LOG);
  // Line i fades in 100 ms after line i - 1, counted from when the first one was shown.
  const lineDelays = useRef<number[]>([]);
  const firstLineAt = useRef(0);
  const shownAt = useRef(0);
  useEffect(() => {
    shownAt.current = Date.now();
  }, []);
  useRunStream(userId !== "" && jobId !== "" ? runEventsUrl(userId, jobId) : null, (data) => {
    // A page left open on curation while the model trained still tells of the end.
    const message = readRunMessage(data);
    if (message.kind === "event" && message.event.event === "job_finished" && endedWhileShown(message.event.timestamp, shownAt.current)) {
      void notifyRunEndWhenAway(finishedResult(message.event.status));
    }
    const step = reduceCurateMessage(latestLog.current, data);
    if (step.log !== latestLog.current) {
      const now = Date.now();
      for (let index = lineDelays.current.length; index < step.log.lines.length; index++) {
        if (index === 0) firstLineAt.current = now;
        lineDelays.current.push(Math.max(0, firstLineAt.current + index * LINE_STAGGER_MS - now));
      }
      latestLog.current = step.log;
      setLog(step.log);
    }
    return step.close;
  });

  if (query !== null && jobId === "") {
    return (
      <main className="qnl-app-page">
        <p className="qnl-curate-missing">no curate job in progress</p>
      </main>
    );
  }

  return (
    <AppColumn
      width={620}
      step="Step 2 of 3 · Reading your writing"
      title={<span className="qnl-anim-fade-up">Reading you.</span>}
      subtitle={
        <span className="qnl-anim-fade-up" style={{ animationDelay: "300ms" }}>
          This takes a few minutes. You can close the window — we'll keep going.
        </span>
      }
    >
      <section className="qnl-curate-box" aria-labelledby="qnl-curate-writing">
        <header className="qnl-curate-box-head">
          <h2 id="qnl-curate-writing" className="qnl-curate-box-title">
            Your writing
          </h2>
          <span className="qnl-curate-total qnl-mono" role="status">
            {countsSummary(counts)}
          </span>
        </header>
        {counts.length === 0 ? (
          <p className="qnl-curate-reading">Reading from your connected sources…</p>
        ) : (
          <ul className="qnl-curate-counts">
            {counts.map(({ label, count }) => (
              <li key={label} className="qnl-curate-count">
                <span>{label}</span>
                <span className="qnl-mono">{groupedNumber(count)}</span>
              </li>
            ))}
          </ul>
        )}
      </section>
      {log.modelLine !== null && (
        <p className="qnl-curate-model qnl-mono" role="status">
          {log.modelLine}
        </p>
      )}
      <div className="qnl-curate-columns">
        <section aria-labelledby="qnl-curate-events">
          <h2 id="qnl-curate-events" className="qnl-curate-heading">
            Events
          </h2>
          <ol className="qnl-curate-events qnl-mono" aria-live="polite">
            {log.lines.map((line, index) => (
              <li key={index} className="qnl-curate-event qnl-anim-fade-up" style={{ animationDelay: `${lineDelays.current[index] ?? 0}ms` }}>
                <span className="qnl-curate-event-time">{line.time}</span>
                <span className="qnl-curate-event-text">{line.text}</span>
              </li>
            ))}
          </ol>
        </section>
        <section aria-labelledby="qnl-curate-profile">
          <h2 id="qnl-curate-profile" className="qnl-curate-heading">
            Style profile
          </h2>
          <ul className="qnl-curate-profile">
            {log.styleProfile.map((line, index) => (
              <li key={index}>
                <LetterReveal text={line} startMs={0} perLetterMs={28} />
              </li>
            ))}
          </ul>
        </section>
      </div>
      {log.complete && (
        <footer className="qnl-curate-footer qnl-anim-fade-up">
          <button type="button" className="qnl-button-primary" onClick={() => window.location.assign(trainUrl(jobId, userId))}>
            Continue
          </button>
        </footer>
      )}
    </AppColumn>
  );
}
