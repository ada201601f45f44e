import { LetterReveal } from "../../components/letter-reveal";
import { MARK_INK } from "../../lib/logo-mark-geometry";
import { START_PATH, useInHost } from "../../lib/window-ways";

/**
 * The first screen: two circles that become one mark, the heading and the download button.
 * Inside the window, which is the application already, the button leads back into it and the
 * sign-in link (a site account) is left out.
 */
export function HeroSection() {
  const inHost = useInHost();
  return (
    <section className="qnl-hero">
      <nav className="qnl-hero-bar" aria-label="Site">
        <a className="qnl-wordmark" href="/">
          The Quenloft
        </a>
        <span className="qnl-hero-links">
          <a href="/privacy">Privacy</a>
          {!inHost && <a href="/sign-in">Sign in</a>}
        </span>
      </nav>
      <div className="qnl-hero-body">
        <svg className="qnl-hero-art" viewBox="0 0 200 100" aria-hidden="true" focusable="false">
          <circle className="qnl-hero-flash" cx="100" cy="50" r="38" fill="#000" />
          <circle className="qnl-hero-c1" cx="100" cy="50" r="38" fill="none" stroke={MARK_INK} strokeWidth="0.5" />
          <circle className="qnl-hero-c2" cx="100" cy="50" r="38" fill="none" stroke={MARK_INK} strokeWidth="0.5" />
          <circle className="qnl-hero-dot" cx="100" cy="50" r="3" fill="#DC2626" />
        </svg>
        <h1 className="qnl-hero-title">
          <LetterReveal text="build your ai model" startMs={2800} perLetterMs={35} />
        </h1>
        <p className="qnl-hero-sub qnl-anim-fade" style={{ animationDelay: "4000ms" }}>
          made from your data. owned by you.
        </p>
        <a className="qnl-button-primary qnl-hero-download qnl-anim-fade" href={inHost ? START_PATH : "/download"} style={{ animationDelay: "4500ms" }}>
          {inHost ? "Back to the app" : "Download for Mac"}
        </a>
      </div>
    </section>
  );
}
