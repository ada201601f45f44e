// "Which one is you?": the senders of the picked chats, for the user to say which one they are,
// since no export says so. The answer decides which messages are the user's own.
import { useEffect, useRef, useState } from "react";
import type { MeQuestion } from "../../lib/chat-exports";
import { messagesText } from "../../lib/chat-exports";
import "../../components/confirm-dialog.css";

/** Properties of `WhoIsMeDialog`. */
export interface WhoIsMeDialogProps {
  readonly question: MeQuestion;
  /** The chosen name, or null for Cancel. */
  readonly onAnswer: (name: string | null) => void;
}

/** A modal list of the senders, most messages first, with the likely one chosen. */
export function WhoIsMeDialog({ question, onAnswer }: WhoIsMeDialogProps) {
  const [chosen, setChosen] = useState<string | null>(question.preselected);
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => {
    first.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onAnswer(null);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onAnswer]);
  const focusIndex = Math.max(
    0,
    question.candidates.findIndex((candidate) => candidate.name === question.preselected),
  );
  return (
    <div className="qnl-confirm-layer">
      <div className="qnl-confirm-veil" onClick={() => onAnswer(null)} />
      <form
        className="qnl-confirm qnl-who"
        role="dialog"
        aria-modal="true"
        aria-labelledby="qnl-who-title"
        onSubmit={(event) => {
          event.preventDefault();
          if (chosen !== null) onAnswer(chosen);
        }}
      >
        <p id="qnl-who-title" className="qnl-confirm-question qnl-who-title">
          Which one is you?
        </p>
        <p className="qnl-who-detail">Your model learns to answer the way this person writes.</p>
        <fieldset className="qnl-who-names">
          <legend className="qnl-who-legend">Names in the picked chats</legend>
          {question.candidates.map((candidate, index) => (
            <label key={candidate.name} className="qnl-who-name">
              <input
                ref={index === focusIndex ? first : undefined}
                type="radio"
                name="me"
                value={candidate.name}
                checked={chosen === candidate.name}
                onChange={() => setChosen(candidate.name)}
              />
              <span className="qnl-who-name-text">{candidate.name}</span>
              <span className="qnl-who-count">{messagesText(candidate.messages)}</span>
            </label>
          ))}
        </fieldset>
        <div className="qnl-confirm-buttons">
          <button type="button" className="qnl-confirm-cancel" onClick={() => onAnswer(null)}>
            Cancel
          </button>
          <button type="submit" className="qnl-confirm-action" disabled={chosen === null}>
            This is me
          </button>
        </div>
      </form>
    </div>
  );
}
