// The chat with the model: the kept conversation, the first-meeting hand-over, streamed
// replies, and the settings.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ErrorToast } from "../../components/error-toast";
import { LogoMark } from "../../components/logo-mark";
import { MessageComposer } from "../../components/message-composer";
import { browserSessionStorage, displayedEntries, takeHandOver, type HandOver } from "../../lib/chat-display";
import { historyEntries, loadHistory, type ChatListEntry } from "../../lib/chat-history";
import { chatEndpoint, createChatSession, newChatId, type ChatSession, type ChatState } from "../../lib/chat-session";
import { isInHost } from "../../lib/host";
import { useIdentity } from "../../lib/use-identity";
import { ChatBubble, PendingBubble } from "./chat-bubble";
import { GearIcon } from "./icons";
import { SettingsDrawer } from "./settings-drawer";
import "./chat.css";

const EMPTY_CHAT: ChatState = { messages: [], status: "ready", error: null };

export default function ChatPage() {
  const { user, status: identityStatus } = useIdentity();
  const [chat, setChat] = useState<ChatState>(EMPTY_CHAT);
  // undefined while the hand-over has not been read yet.
  const [handOver, setHandOver] = useState<HandOver | null | undefined>(undefined);
  const [drawerOpen, setDrawerOpen] = useState(false);
  // The kept conversation's rows; undefined while it loads (empty when it could not).
  const [past, setPast] = useState<ChatListEntry[] | undefined>(undefined);
  const session = useRef<ChatSession | null>(null);
  const firstReplySent = useRef(false);
  const userId = useRef("");
  userId.current = typeof user?.qnlUserId === "string" ? user.qnlUserId : "";
  const gear = useRef<HTMLButtonElement>(null);
  const endOfList = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const inHost = isInHost();
    const current = createChatSession({
      fetch: (input, init) => fetch(input, init),
      chatId: newChatId(),
      endpoint: () => chatEndpoint(inHost, userId.current),
    });
    session.current = current;
    const unsubscribe = current.subscribe(() => setChat(current.getState()));
    setHandOver(takeHandOver(browserSessionStorage()));
    return () => {
      unsubscribe();
      current.dispose();
      session.current = null;
    };
  }, []);

  // The kept conversation, once the user is known; without one the chat starts empty.
  const knownUser = identityStatus === "loading" ? null : userId.current;
  useEffect(() => {
    if (knownUser === null) return;
    if (knownUser === "") {
      setPast([]);
      return;
    }
    const controller = new AbortController();
    loadHistory((input, init) => fetch(input, init), knownUser, controller.signal)
      .then((history) => setPast(historyEntries(history)))
      .catch(() => {
        if (!controller.signal.aborted) setPast([]);
      });
    return () => controller.abort();
  }, [knownUser]);

  // The first reply goes out once the hand-over is read, the user is known (inside the host
  // the user id is part of the address) and the kept conversation is in (so that it does not
  // already hold the reply).
  useEffect(() => {
    if (!handOver || identityStatus === "loading" || past === undefined || firstReplySent.current) return;
    firstReplySent.current = true;
    session.current?.send(handOver.firstReply);
  }, [handOver, identityStatus, past]);

  const entries = useMemo<ChatListEntry[]>(
    () => [...(past ?? []), ...displayedEntries(chat.messages, handOver ?? null, chat.status)],
    [chat, handOver, past],
  );
  const busy = chat.status === "submitted" || chat.status === "streaming";
  // Until the reply's first text arrives the model's bubble shows that it is writing.
  const waitingForReply = busy && chat.messages.at(-1)?.role === "user";

  useEffect(() => {
    endOfList.current?.scrollIntoView?.({ block: "end" });
  }, [entries, waitingForReply]);

  const send = (text: string): boolean => {
    const message = text.trim();
    if (message === "") return false;
    return session.current?.send(message) ?? false;
  };

  const closeDrawer = useCallback(() => {
    setDrawerOpen(false);
    gear.current?.focus();
  }, []);

  return (
    <main className="qnl-chat">
      <header className="qnl-chat-header">
        <LogoMark size={20} />
        <h1 className="qnl-chat-title">Your model</h1>
        <button ref={gear} type="button" className="qnl-icon-button qnl-chat-gear" aria-label="Settings" onClick={() => setDrawerOpen(true)}>
          <GearIcon />
        </button>
      </header>
      <div className="qnl-chat-scroll">
        <div className="qnl-chat-list" role="log" aria-live="polite">
          {entries.map((entry, index) =>
            entry.role === "marker" ? (
              <p key={`${index}:${entry.id}`} className="qnl-chat-marker" data-role="marker">
                {entry.text}
              </p>
            ) : (
              <ChatBubble key={`${index}:${entry.id}`} entry={entry} />
            ),
          )}
          {waitingForReply && <PendingBubble />}
          <div ref={endOfList} />
        </div>
      </div>
      <div className="qnl-chat-footer">
        <MessageComposer className="qnl-chat-composer" onSend={send} sendDisabled={busy} autoFocus />
      </div>
      <ErrorToast message={chat.status === "error" ? chat.error : null} />
      {drawerOpen && <SettingsDrawer user={user} onClose={closeDrawer} />}
    </main>
  );
}
