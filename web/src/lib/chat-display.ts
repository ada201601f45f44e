// The conversation as the chat page keeps it, the first-meeting hand-over, and the list of
// bubbles that the page shows.

/** A text part of a chat message. */
export interface TextPart {
  readonly type: "text";
  readonly text: string;
}

/** One message of the conversation; parts of other types than "text" are not read. */
export interface ChatMessage {
  readonly id: string;
  readonly role: "user" | "assistant";
  readonly parts: readonly (TextPart | { readonly type: string })[];
}

/** "submitted": sent, nothing back yet; "streaming": the reply is arriving. */
export type ChatStatus = "ready" | "submitted" | "streaming" | "error";

/** What the first-meeting page leaves for the chat page. */
export interface HandOver {
  readonly opening: string;
  readonly firstReply: string;
}

/** Session-storage key of the hand-over. */
export const HAND_OVER_KEY = "qnl-first-meeting";

/** One bubble of the chat page. */
export interface DisplayedEntry {
  readonly id: string;
  readonly role: "user" | "model";
  readonly text: string;
  /** True for the reply that is being streamed. */
  readonly streaming: boolean;
}

/** The text of a message: its text parts joined in order. */
export function messageText(message: ChatMessage): string {
  let text = "";
  for (const part of message.parts) {
    if (part.type === "text" && typeof (part as TextPart).text === "string") text += (part as TextPart).text;
  }
  return text;
}

/**
 * The bubbles for `messages`: with a hand-over its opening line and first reply come first,
 * and a user message repeating the first reply is left out (its bubble is already there)
 * unless an entry with its id is already listed. `streaming` marks only the last message,
 * when it is a reply and the status is "submitted" or "streaming".
 */
export function displayedEntries(
  messages: readonly ChatMessage[],
  handOver: HandOver | null,
  status: ChatStatus,
): DisplayedEntry[] {
  const entries: DisplayedEntry[] = [];
  if (handOver !== null) {
    entries.push({ id: "opening", role: "model", text: handOver.opening, streaming: false });
    entries.push({ id: "first-reply", role: "user", text: handOver.firstReply, streaming: false });
  }
  const busy = status === "submitted" || status === "streaming";
  messages.forEach((message, index) => {
    const text = messageText(message);
    const isUser = message.role === "user";
    if (handOver !== null && isUser && text === handOver.firstReply && !entries.some((entry) => entry.id === message.id)) {
      return;
    }
    entries.push({
      id: message.id,
      role: isUser ? "user" : "model",
      text,
      streaming: busy && !isUser && index === messages.length - 1,
    });
  });
  return entries;
}

/** Where the hand-over lives: session storage, or null where the page may not use it. */
export type HandOverStorage = Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;

/** The page's session storage, or null when reading it throws. */
export function browserSessionStorage(): HandOverStorage {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

/** Stores the hand-over; a storage failure is ignored (the chat then starts empty). */
export function writeHandOver(storage: HandOverStorage, handOver: HandOver): void {
  try {
    storage?.setItem(HAND_OVER_KEY, JSON.stringify(handOver));
  } catch {
    // Storage full or refused.
  }
}

/**
 * Takes the hand-over out of storage: its record when the key holds a JSON object with the
 * two texts, else null. The key is deleted once read, so a reload starts without it.
 */
export function takeHandOver(storage: HandOverStorage): HandOver | null {
  try {
    const stored = storage?.getItem(HAND_OVER_KEY);
    if (stored === null || stored === undefined) return null;
    const value: unknown = JSON.parse(stored);
    storage?.removeItem(HAND_OVER_KEY);
    if (typeof value !== "object" || value === null) return null;
    const { opening, firstReply } = value as Record<string, unknown>;
    if (typeof opening !== "string" || typeof firstReply !== "string") return null;
    return { opening, firstReply };
  } catch {
    return null;
  }
}
