// The page for "/404" and "/404.html".
import type { PageHead } from "../../app/page-module";
import { START_PATH, useInHost } from "../../lib/window-ways";
import "./not-found.css";

export const head: PageHead = { title: "404: This page could not be found.", noIndex: true };

export default function NotFoundPage() {
  // Inside the window there is no browser "back": the page offers the way into the app.
  const inHost = useInHost();
  return (
    <main className="qnl-not-found">
      <div className="qnl-not-found-row">
        <h1 className="qnl-not-found-code">404</h1>
        <h2 className="qnl-not-found-text">This page could not be found.</h2>
      </div>
      {inHost && (
        <a className="qnl-not-found-back" href={START_PATH}>
          Back to the app
        </a>
      )}
    </main>
  );
}
