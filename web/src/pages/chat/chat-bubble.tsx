// One bubble of the conversation; a streaming reply appears word by word.
import { useEffect, useState } from "react";
import { LogoMark } from "../../components/logo-mark";
import type { DisplayedEntry } from "../../lib/chat-display";
import {
  revealDelayMs,
  revealedText,
  revealNext,
  revealPending,
  startReveal,
  updateReveal,
  type RevealState,
} from "../../lib/word-reveal";

/** The text of a reply while it streams: one more word at a time, carried on as it grows. */
function useWordReveal(text: string, streaming: boolean): string {
  const [reveal, setReveal] = useState<RevealState>(() => startReveal(text));
  // Taking the new text during render keeps what is shown and the text in step.
  let current = reveal;
  if (streaming && reveal.text !== text) {
    current = updateReveal(reveal, text);
    setReveal(current);
  }
  const pending = streaming && revealPending(current);
  // The timer depends on the shown count only, so a fast stream does not keep resetting it.
  useEffect(() => {
    if (!pending) return;
    const timer = setTimeout(() => setReveal(revealNext), revealDelayMs(Math.random()));
    return () => clearTimeout(timer);
  }, [pending, current.shown]);
  return streaming ? revealedText(current) : text;
}

/** Properties of `ChatBubble`. */
export interface ChatBubbleProps {
  readonly entry: DisplayedEntry;
}

export function ChatBubble({ entry }: ChatBubbleProps) {
  const text = useWordReveal(entry.text, entry.streaming);
  if (entry.role === "user") {
    return (
      <div className="qnl-chat-row qnl-chat-row-user" data-role="user">
        <p className="qnl-bubble qnl-bubble-user">{text}</p>
      </div>
    );
  }
  return (
    <div className="qnl-chat-row qnl-chat-row-model" data-role="model" data-streaming={entry.streaming || undefined}>
      <LogoMark size={16} className="qnl-bubble-mark" />
      <p className="qnl-bubble qnl-bubble-model">{text}</p>
    </div>
  );
}

/** The model's bubble while the reply has not started: three dots. */
export function PendingBubble() {
  return (
    <div className="qnl-chat-row qnl-chat-row-model" data-role="pending">
      <LogoMark size={16} className="qnl-bubble-mark" />
      <p className="qnl-bubble qnl-bubble-model qnl-bubble-pending" aria-label="Your model is writing">
        <span />
        <span />
        <span />
      </p>
    </div>
  );
}
