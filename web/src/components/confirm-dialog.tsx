// Asking before something that cannot be undone: inside the window the shell's own dialog
// (the page's confirm(), which the window shows natively), elsewhere the page's own dialog.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { isInHost } from "../lib/host";
import "./confirm-dialog.css";

interface Pending {
  readonly question: string;
  readonly action: string;
  readonly answer: (confirmed: boolean) => void;
}

/** Properties of `ConfirmDialog`. */
export interface ConfirmDialogProps {
  readonly question: string;
  /** The confirming button's text ("Remove", "Delete everything"). */
  readonly action: string;
  readonly onAnswer: (confirmed: boolean) => void;
}

/** The page's own confirmation: a modal dialog with Cancel (focused first) and the action. */
export function ConfirmDialog({ question, action, onAnswer }: ConfirmDialogProps) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    cancel.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onAnswer(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onAnswer]);
  return (
    <div className="qnl-confirm-layer">
      <div className="qnl-confirm-veil" onClick={() => onAnswer(false)} />
      <div className="qnl-confirm" role="alertdialog" aria-modal="true" aria-labelledby="qnl-confirm-question">
        <p id="qnl-confirm-question" className="qnl-confirm-question">
          {question}
        </p>
        <div className="qnl-confirm-buttons">
          <button ref={cancel} type="button" className="qnl-confirm-cancel" onClick={() => onAnswer(false)}>
            Cancel
          </button>
          <button type="button" className="qnl-confirm-action" onClick={() => onAnswer(true)}>
            {action}
          </button>
        </div>
      </div>
    </div>
  );
}

/**
 * `ask(question, action)` resolves true when the user confirms. `dialog` is the page's own
 * dialog while one is open (render it); inside the window it stays null.
 */
export function useConfirm(): { ask: (question: string, action: string) => Promise<boolean>; dialog: ReactNode } {
  const [pending, setPending] = useState<Pending | null>(null);
  const ask = useCallback((question: string, action: string) => {
    if (isInHost()) return Promise.resolve(window.confirm(question));
    return new Promise<boolean>((resolve) => {
      setPending({
        question,
        action,
        answer: (confirmed) => {
          setPending(null);
          resolve(confirmed);
        },
      });
    });
  }, []);
  const dialog = pending ? <ConfirmDialog question={pending.question} action={pending.action} onAnswer={pending.answer} /> : null;
  return { ask, dialog };
}
