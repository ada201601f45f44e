// The first meeting: the model's opening line, and the user's first answer handed to the
// chat page.
import { useEffect, useState } from "react";
import { MessageComposer } from "../../components/message-composer";
import { browserSessionStorage, writeHandOver } from "../../lib/chat-display";
import { fetchOpeningLine } from "../../lib/first-meeting";
import { effectiveUserId } from "../../lib/identity-store";
import { MARK_DOT, MARK_INK } from "../../lib/logo-mark-geometry";
import { useIdentity } from "../../lib/use-identity";
import "./first-meeting.css";

export default function FirstMeetingPage() {
  const { user } = useIdentity();
  // undefined until the page script has read its address (the pre-rendered markup has none).
  const [queryUser, setQueryUser] = useState<string | null | undefined>(undefined);
  const [line, setLine] = useState<string | null>(null);
  const userId = effectiveUserId(queryUser, user);

  useEffect(() => {
    setQueryUser(new URLSearchParams(window.location.search).get("user"));
  }, []);

  useEffect(() => {
    if (queryUser === undefined || userId === "") return;
    const controller = new AbortController();
    void fetchOpeningLine((input, init) => fetch(input, init), userId, controller.signal).then((text) => {
      // An answer for an id the page has moved on from is dropped.
      if (!controller.signal.aborted) setLine(text);
    });
    return () => controller.abort();
  }, [queryUser, userId]);

  const send = (text: string): boolean => {
    const firstReply = text.trim();
    if (firstReply === "" || line === null) return false;
    writeHandOver(browserSessionStorage(), { opening: line, firstReply });
    window.location.assign("/chat");
    return true;
  };

  // Blank white until the line is known, so the drawing and the line arrive together.
  if (line === null) return <main className="qnl-fm" />;

  return (
    <main className="qnl-fm">
      <div className="qnl-fm-stage">
        <svg className="qnl-fm-drawing" width="92" height="92" viewBox="0 0 120 120" aria-hidden="true" focusable="false">
          <circle className="qnl-fm-ring" cx="60" cy="60" r="44" fill="none" stroke={MARK_INK} strokeWidth="0.75" />
          <circle className="qnl-fm-ring-pulse" cx="60" cy="60" r="44" fill="none" stroke={MARK_INK} strokeWidth="0.75" />
          <circle className="qnl-fm-dot" cx="60" cy="60" r="4" fill={MARK_DOT} />
        </svg>
        <p className="qnl-fm-line">{line}</p>
      </div>
      <div className="qnl-fm-composer">
        <MessageComposer onSend={send} autoFocus />
      </div>
    </main>
  );
}
