// The full-window layer that walks the user through granting Full Disk Access and notices
// the grant by itself.
import { useEffect, useRef, useState } from "react";
import type { AdapterStatus } from "../lib/connect-state";
import { startPermissionWatch, type PermissionWatch, type WatchTimers } from "../lib/permission-watch";

/** Properties of `PermissionOverlay`. */
export interface PermissionOverlayProps {
  /** What the model would read, for the heading ("your messages"). */
  readonly wording: string;
  /** The source's status, polled until it shows access. */
  readonly status: () => Promise<AdapterStatus>;
  /** Opens the system's Full Disk Access settings. */
  readonly openSettings: () => Promise<unknown>;
  /** Access was granted and shown: close the overlay and connect again. Called once. */
  readonly onHandOver: () => void;
  /** "Not now". */
  readonly onDismiss: () => void;
  /** Timer functions (tests); the window's by default. */
  readonly timers?: WatchTimers;
}

const STEPS: readonly { title: string; detail: string }[] = [
  { title: "we just opened System Settings", detail: "Privacy & Security → Full Disk Access" },
  { title: "find Quenloft in the list", detail: "it appears the first time you connect a source" },
  { title: "flip the switch on", detail: "we'll detect it instantly" },
];

function CheckMark({ size = 12 }: { readonly size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 12 12" aria-hidden="true" focusable="false">
      <path d="M2.5 6.2 5 8.6l4.5-5" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

/** The Full Disk Access overlay: settings opened on mount, status polled every second. */
export function PermissionOverlay({ wording, status, openSettings, onHandOver, onDismiss, timers }: PermissionOverlayProps) {
  const [settingsRequested, setSettingsRequested] = useState(false);
  const [checking, setChecking] = useState(false);
  const [granted, setGranted] = useState(false);
  const watch = useRef<PermissionWatch | null>(null);
  // The watch lives as long as the overlay; it always calls the latest callbacks.
  const latest = useRef({ status, openSettings, onHandOver });
  latest.current = { status, openSettings, onHandOver };

  useEffect(() => {
    const running = startPermissionWatch({
      status: () => latest.current.status(),
      openSettings: () => latest.current.openSettings(),
      onSettingsRequested: () => setSettingsRequested(true),
      onChecking: setChecking,
      onGranted: () => setGranted(true),
      onHandOver: () => latest.current.onHandOver(),
      timers,
    });
    watch.current = running;
    return () => {
      running.stop();
      watch.current = null;
    };
  }, [timers]);

  return (
    <div className="qnl-fda" role="dialog" aria-modal="true" aria-labelledby="qnl-fda-heading">
      <div className="qnl-fda-panel">
        <h2 id="qnl-fda-heading" className="qnl-fda-heading">
          {granted ? "you're set." : `let your model read ${wording}.`}
        </h2>
        <p className="qnl-fda-sub">
          {granted ? "starting ingestion now." : "macOS keeps this gated by design. three taps unlock it forever."}
        </p>
        {!granted && (
          <ol className="qnl-fda-steps">
            {STEPS.map((step, index) => {
              const done = index === 0 && settingsRequested;
              return (
                <li key={step.title} className="qnl-fda-step">
                  <span className={done ? "qnl-fda-num qnl-fda-num-done" : "qnl-fda-num"} aria-label={done ? "done" : undefined}>
                    {done ? <CheckMark /> : index + 1}
                  </span>
                  <span className="qnl-fda-step-text">
                    <span className="qnl-fda-step-title">{step.title}</span>
                    <span className="qnl-fda-step-detail">{step.detail}</span>
                  </span>
                  {index === 0 && !settingsRequested && (
                    <button type="button" className="qnl-fda-open" onClick={() => watch.current?.openSettingsAgain()}>
                      Open it
                    </button>
                  )}
                </li>
              );
            })}
          </ol>
        )}
        {granted ? (
          <p className="qnl-fda-granted" role="status">
            <CheckMark size={14} />
            Granted
          </p>
        ) : (
          <div className="qnl-fda-actions">
            <button type="button" className="qnl-fda-later" onClick={onDismiss}>
              Not now
            </button>
            <button
              type="button"
              className="qnl-button-primary qnl-fda-done"
              disabled={checking}
              onClick={() => void watch.current?.checkNow()}
            >
              {checking ? (
                "Checking…"
              ) : (
                <>
                  I've done it
                  <span className="qnl-fda-arrow" aria-hidden="true">
                    →
                  </span>
                </>
              )}
            </button>
          </div>
        )}
        {!granted && <p className="qnl-fda-foot">we're watching for the change. you don't have to come back here to confirm.</p>}
      </div>
    </div>
  );
}
