// The page the desktop window opens on: a greeting and one way on, to the connect page; a
// user who already has a trained model also gets a small way straight back to the chat; while
// a run of the user goes (the window was closed during it), it goes straight back to that run.
import { useEffect } from "react";
import { LetterReveal } from "../../components/letter-reveal";
import { curateUrl } from "../../lib/connect-state";
import { isInHost } from "../../lib/host";
import { MARK_DOT, MARK_INK } from "../../lib/logo-mark-geometry";
import { useIdentity } from "../../lib/use-identity";
import { useRunningJob } from "../../lib/use-running-job";
import { CHAT_PATH, useHasTrainedModel } from "../../lib/window-ways";
import "./welcome.css";

export default function WelcomePage() {
  const { user } = useIdentity();
  const hasModel = useHasTrainedModel(typeof user?.qnlUserId === "string" ? user.qnlUserId : "");
  return (
    <>
      {isInHost() && <RunResume />}
      <Greeting hasModel={hasModel} />
    </>
  );
}

// Follows the user's run that is still going, if any.
function RunResume() {
  const { user } = useIdentity();
  const userId = user?.qnlUserId ?? "";
  const jobId = useRunningJob(userId, true);
  useEffect(() => {
    if (jobId !== null) window.location.replace(curateUrl(jobId, userId));
  }, [jobId, userId]);
  return null;
}

function Greeting({ hasModel }: { hasModel: boolean }) {
  return (
    <main className="qnl-welcome">
      <svg className="qnl-welcome-mark" viewBox="0 0 100 100" aria-hidden="true" focusable="false">
        <circle className="qnl-fl-mark" cx="50" cy="50" r="38" fill="none" stroke={MARK_INK} strokeWidth="0.5" />
        <circle className="qnl-fl-dot" cx="50" cy="50" r="3" fill={MARK_DOT} />
      </svg>
      <h1 className="qnl-welcome-hello qnl-fl-hello">Hello.</h1>
      <p className="qnl-welcome-line">
        <LetterReveal text="Let's start with your writing." startMs={5500} perLetterMs={35} />
      </p>
      {/* A plain link, so that it works before the script has loaded and during its fade-in. */}
      <a className="qnl-button-primary qnl-welcome-begin qnl-anim-fade" href="/connect" style={{ animationDelay: "7500ms" }}>
        Begin
      </a>
      {hasModel && (
        <a className="qnl-welcome-chat qnl-anim-fade" href={CHAT_PATH} style={{ animationDelay: "600ms" }}>
          Back to your model →
        </a>
      )}
    </main>
  );
}
