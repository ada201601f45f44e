// "/download": starts the download of the disk image at once and offers a second try.
import { useEffect, useState } from "react";
import { LetterReveal } from "../../components/letter-reveal";
import { logoMarkGeometry, MARK_DOT, MARK_INK } from "../../lib/logo-mark-geometry";
import { isInHost } from "../../lib/host";
import { DISK_IMAGE_NAME, DISK_IMAGE_PATH } from "../../lib/site-links";
import { START_PATH } from "../../lib/window-ways";
import { startDownload } from "./start-download";
import "./download.css";

/** How long the page waits before it offers the link by hand. */
export const FALLBACK_DELAY_MS = 4000;

const FALLBACK_TEXT = "if nothing happened, tap here.";
const mark = logoMarkGeometry(100);

function FallbackLink() {
  return (
    <a className="qnl-dl-fallback" href={DISK_IMAGE_PATH} download={DISK_IMAGE_NAME} rel="noopener noreferrer">
      {FALLBACK_TEXT}
    </a>
  );
}

export default function DownloadPage() {
  const [fallback, setFallback] = useState(false);
  // Inside the window, which is the application already, nothing is downloaded.
  const [inHost, setInHost] = useState(false);

  useEffect(() => {
    if (isInHost()) {
      setInHost(true);
      return;
    }
    startDownload(document);
    const timer = window.setTimeout(() => setFallback(true), FALLBACK_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, []);

  return (
    <main className="qnl-download">
      <svg className="qnl-dl-art" viewBox="0 0 100 100" aria-hidden="true" focusable="false">
        <circle className="qnl-dl-mark" cx={mark.centre} cy={mark.centre} r={mark.radius} fill="none" stroke={MARK_INK} strokeWidth={mark.strokeWidth} />
        <circle className="qnl-dl-dot" cx={mark.centre} cy={mark.centre} r={mark.dotRadius} fill={MARK_DOT} />
      </svg>
      {inHost ? (
        <>
          <h1 className="qnl-dl-title qnl-anim-fade-up" style={{ animationDelay: "2400ms" }}>
            you already have quenloft.
          </h1>
          <p className="qnl-dl-line">
            <a className="qnl-dl-back" href={START_PATH}>
              Back to the app
            </a>
          </p>
        </>
      ) : (
        <>
          <h1 className="qnl-dl-title qnl-anim-fade-up" style={{ animationDelay: "2400ms" }}>
            your model is downloading.
          </h1>
          <p className="qnl-dl-line">
            <LetterReveal text="open the .dmg, then drag quenloft to applications." startMs={2800} perLetterMs={22} />
          </p>
        </>
      )}
      <p className="qnl-dl-more">
        {fallback && <FallbackLink />}
        {/* Without script nothing starts by itself, so the link is there from the start. */}
        <noscript>
          <FallbackLink />
        </noscript>
      </p>
    </main>
  );
}
