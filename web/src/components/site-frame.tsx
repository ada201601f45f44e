import type { ReactNode } from "react";
import { homePath, useInHost } from "../lib/window-ways";
import "./site-frame.css";

/** Properties of `SiteFrame`. */
export interface SiteFrameProps {
  /** Shows a header with the wordmark linking home (the sign-in page has one). */
  readonly wordmark?: boolean;
  /** Largest width of the centred column in CSS pixels (default 560). */
  readonly width?: number;
  readonly children?: ReactNode;
}

/**
 * The frame of the small site pages: a centred column on white and a "← Back" link home, which
 * inside the window is the application's start page.
 */
export function SiteFrame({ wordmark = false, width = 560, children }: SiteFrameProps) {
  const home = homePath(useInHost());
  return (
    <div className="qnl-site">
      {wordmark && (
        <header className="qnl-site-header">
          <a className="qnl-wordmark" href={home}>
            The Quenloft
          </a>
        </header>
      )}
      <main className="qnl-site-main">
        <div className="qnl-site-column" style={{ maxWidth: width }}>
          {children}
        </div>
      </main>
      <footer className="qnl-site-footer">
        <a href={home}>← Back</a>
      </footer>
    </div>
  );
}
