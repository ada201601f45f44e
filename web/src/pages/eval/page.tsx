// The eval page: the trained model's answers to a few situations, judged one by one.
import { useEffect, useReducer, useState } from "react";
import { LogoMark } from "../../components/logo-mark";
import { evalJudgmentsUrl, evalPromptsUrl, jsonRequest } from "../../lib/backend-paths";
import { failureText } from "../../lib/connect-state";
import {
  editedJudgment,
  EVAL_EXIT_MS,
  firstMeetingUrl,
  INITIAL_EVAL_STATE,
  judgment,
  loadErrorLead,
  progressText,
  readPrompts,
  reduceEval,
  REJECT_REASONS,
  type Judgment,
} from "../../lib/eval-flow";
import { useIdentity } from "../../lib/use-identity";
import "./eval.css";

// A verdict goes out as a request that may outlive the page, so the last one still arrives
// while the page navigates away; its answer and its failure do not matter.
function sendJudgment(userId: string, body: Judgment): void {
  fetch(evalJudgmentsUrl(userId), { ...jsonRequest(body), keepalive: true }).catch(() => undefined);
}

function CrossIcon() {
  return (
    <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true" focusable="false">
      <path d="M3 3l6 6M9 3l-6 6" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" />
    </svg>
  );
}

function CheckIcon() {
  return (
    <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true" focusable="false">
      <path d="M2.5 6.2 5 8.6l4.5-5" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

export default function EvalPage() {
  const { user } = useIdentity();
  const userId = user?.qnlUserId ?? "";
  const [state, dispatch] = useReducer(reduceEval, INITIAL_EVAL_STATE);
  // The user's version of the response while they edit it.
  const [draft, setDraft] = useState("");

  // The prompts, once per user id; an answer for an id that is no longer current is dropped.
  useEffect(() => {
    if (userId === "") return;
    const controller = new AbortController();
    (async () => {
      try {
        const response = await fetch(evalPromptsUrl(userId), { signal: controller.signal });
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        const prompts = readPrompts(await response.json());
        if (prompts !== null && !controller.signal.aborted) dispatch({ type: "loaded", prompts });
      } catch (reason) {
        if (!controller.signal.aborted) dispatch({ type: "failed", message: failureText(reason) });
      }
    })();
    return () => controller.abort();
  }, [userId]);

  // After the last verdict the column leaves, then the first meeting opens; with nothing to
  // judge it opens at once.
  const { leaving } = state;
  const nothingToJudge = state.prompts?.length === 0;
  useEffect(() => {
    if (!leaving) return;
    const target = firstMeetingUrl(userId);
    if (nothingToJudge) {
      window.location.assign(target);
      return;
    }
    const timer = setTimeout(() => window.location.assign(target), EVAL_EXIT_MS);
    return () => clearTimeout(timer);
  }, [leaving, nothingToJudge, userId]);

  if (state.error !== null) {
    return (
      <main className="qnl-eval-page">
        <p className="qnl-eval-error" role="alert">
          {loadErrorLead(state.error)}
          <code className="qnl-mono">./scripts/dev.sh</code>.
        </p>
      </main>
    );
  }

  const prompts = state.prompts;
  const prompt = prompts?.[state.index];
  if (prompts === null || prompt === undefined) {
    return (
      <main className="qnl-eval-page">
        <p className="qnl-eval-preparing" role="status">
          preparing…
        </p>
      </main>
    );
  }

  const judge = (verdict: "accept" | "reject", reason?: string) => {
    if (state.leaving) return;
    sendJudgment(userId, judgment(prompt.id, verdict, reason));
    dispatch({ type: "judged" });
  };

  const edited = state.editing ? editedJudgment(prompt.id, draft, prompt.response) : null;
  const startEditing = () => {
    if (state.leaving) return;
    setDraft(prompt.response);
    dispatch({ type: "edit" });
  };
  const sendEdited = () => {
    if (state.leaving || edited === null) return;
    sendJudgment(userId, edited);
    dispatch({ type: "judged" });
  };

  return (
    <main className="qnl-eval-page">
      <div className={state.leaving ? "qnl-eval-column qnl-eval-exit" : "qnl-eval-column"}>
        <header className="qnl-eval-header">
          <span className="qnl-eval-brand">
            <LogoMark size={28} />
            <span className="qnl-eval-label">Your model is ready</span>
          </span>
          <span className="qnl-eval-progress">
            <span className="qnl-eval-bars" aria-hidden="true">
              {prompts.map((_, index) => (
                <span key={index} className={index <= state.index ? "qnl-eval-bar qnl-eval-bar-done" : "qnl-eval-bar"} />
              ))}
            </span>
            <span className="qnl-eval-count qnl-mono" role="status">
              {progressText(state.index, prompts.length)}
            </span>
          </span>
        </header>
        <h1 className="qnl-eval-title qnl-anim-fade">Does this sound like you?</h1>
        <p className="qnl-eval-sub qnl-anim-fade" style={{ animationDelay: "200ms" }}>
          Tell your model when it gets you right. Every answer makes it sharper.
        </p>
        {/* Keyed by prompt, so each new prompt plays its entrance again. */}
        <div key={state.index} className="qnl-eval-exchange">
          <p className="qnl-eval-caption qnl-eval-caption-right">The situation</p>
          <div className="qnl-eval-bubble qnl-eval-situation qnl-anim-fade-up" style={{ animationDelay: "500ms" }}>
            {prompt.situation}
          </div>
          <p className="qnl-eval-caption">
            <LogoMark size={15} />
            Your model
          </p>
          {state.editing ? (
            <textarea
              className="qnl-eval-bubble qnl-eval-response qnl-eval-response-edit"
              aria-label="Your version of the response"
              value={draft}
              autoFocus
              rows={3}
              onChange={(event) => setDraft(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter" && (event.metaKey || event.ctrlKey)) sendEdited();
                if (event.key === "Escape") dispatch({ type: "cancelEdit" });
              }}
            />
          ) : (
            <div className="qnl-eval-bubble qnl-eval-response qnl-anim-fade-up" style={{ animationDelay: "1000ms" }}>
              {prompt.response}
            </div>
          )}
          <div className="qnl-eval-actions qnl-anim-fade" style={{ animationDelay: state.editing ? "0ms" : "2400ms" }}>
            {state.editing ? (
              <div className="qnl-eval-buttons">
                <button type="button" className="qnl-eval-button" onClick={() => dispatch({ type: "cancelEdit" })}>
                  Cancel
                </button>
                <button type="button" className="qnl-eval-button qnl-eval-button-yes" disabled={edited === null} onClick={sendEdited}>
                  <CheckIcon />
                  Send my version
                </button>
              </div>
            ) : state.reasonsShown ? (
              <div className="qnl-eval-reasons">
                <p className="qnl-eval-question">What was off? (optional)</p>
                <div className="qnl-eval-reason-list">
                  {REJECT_REASONS.map((reason) => (
                    <button key={reason} type="button" className="qnl-eval-reason" onClick={() => judge("reject", reason)}>
                      {reason}
                    </button>
                  ))}
                  <button type="button" className="qnl-eval-skip" onClick={() => judge("reject")}>
                    skip
                  </button>
                </div>
              </div>
            ) : (
              <div className="qnl-eval-buttons">
                <button type="button" className="qnl-eval-button" onClick={() => dispatch({ type: "notQuite" })}>
                  <CrossIcon />
                  Not quite
                </button>
                <button type="button" className="qnl-eval-button qnl-eval-button-yes" onClick={() => judge("accept")}>
                  <CheckIcon />
                  That's me
                </button>
              </div>
            )}
            {!state.editing && (
              <button type="button" className="qnl-eval-edit" onClick={startEditing}>
                Edit the response instead
              </button>
            )}
          </div>
        </div>
      </div>
    </main>
  );
}
