import "./message-composer.css";
import { useState, type KeyboardEvent } from "react";

/** Properties of `MessageComposer`. */
export interface MessageComposerProps {
  /** Called with the box's text on Enter or the send button; true clears the box. */
  readonly onSend: (text: string) => boolean;
  /** Whether the send button is held (the text can still be written). */
  readonly sendDisabled?: boolean;
  readonly className?: string;
  readonly autoFocus?: boolean;
}

/**
 * The rounded message box with its round send button: Enter sends, Shift+Enter starts a
 * new line, and Enter while an input method is composing a character does neither.
 */
export function MessageComposer({ onSend, sendDisabled = false, className, autoFocus = false }: MessageComposerProps) {
  const [text, setText] = useState("");
  const send = () => {
    if (!sendDisabled && onSend(text)) setText("");
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    send();
  };
  return (
    <form
      className={className ? `qnl-composer ${className}` : "qnl-composer"}
      onSubmit={(event) => {
        event.preventDefault();
        send();
      }}
    >
      <textarea
        className="qnl-composer-input"
        rows={1}
        placeholder="Message your model"
        aria-label="Message your model"
        value={text}
        autoFocus={autoFocus}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={onKeyDown}
      />
      <button type="submit" className="qnl-composer-send" aria-label="Send" disabled={sendDisabled}>
        <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
          <path d="M8 13V3M3.5 7.5 8 3l4.5 4.5" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
        </svg>
      </button>
    </form>
  );
}
