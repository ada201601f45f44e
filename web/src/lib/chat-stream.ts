// Reading a chat reply: the server-sent event framing, then the chunks that build the reply
// text. Bytes may be split anywhere between network reads, also inside a character.

/** One chunk of the reply stream: a JSON object with a `type`. */
export interface ChatChunk {
  readonly type: string;
  readonly [field: string]: unknown;
}

/** A failure of the reply: an "error" chunk, or a stream that breaks the chunk rules. */
export class ChatStreamError extends Error {
  override readonly name = "ChatStreamError";
}

/** Turns bytes into the data of each server-sent event, whatever the read boundaries. */
export interface EventDataDecoder {
  /** Feeds the next bytes; returns the data of every event they completed. */
  push(bytes: Uint8Array): string[];
  /** Ends the stream; returns the data of an event that was still open. */
  end(): string[];
}

/** A decoder of the text/event-stream format ("data:" lines, a blank line ends an event). */
export function createEventDataDecoder(): EventDataDecoder {
  const text = new TextDecoder("utf-8");
  let pending = "";
  let data: string[] = [];
  const events: string[] = [];

  const takeLine = (line: string): void => {
    if (line === "") {
      if (data.length > 0) events.push(data.join("\n"));
      data = [];
      return;
    }
    if (line.startsWith(":")) return;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    if (field !== "data") return;
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    data.push(value);
  };

  const takeLines = (final: boolean): string[] => {
    let start = 0;
    for (let i = 0; i < pending.length; i++) {
      const char = pending[i];
      if (char !== "\n" && char !== "\r") continue;
      // A "\r" at the end may be the first half of "\r\n": wait for the next bytes.
      if (char === "\r" && i + 1 === pending.length && !final) break;
      takeLine(pending.slice(start, i));
      if (char === "\r" && pending[i + 1] === "\n") i++;
      start = i + 1;
    }
    pending = pending.slice(start);
    return events.splice(0);
  };

  return {
    push(bytes) {
      pending += text.decode(bytes, { stream: true });
      return takeLines(false);
    },
    end() {
      pending += text.decode();
      const done = takeLines(true);
      // An event is dispatched only by its blank line: what a cut stream left open is dropped.
      pending = "";
      data = [];
      return done;
    },
  };
}

/** The data "[DONE]" closes some streams and carries no chunk. */
export const DONE_DATA = "[DONE]";

/** The chunk in one event's data, or null for "[DONE]"; data that is not a chunk is an error. */
export function parseChunk(data: string): ChatChunk | null {
  if (data.trim() === DONE_DATA) return null;
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    throw new ChatStreamError(`The reply stream sent data that is not JSON: ${truncate(data)}`);
  }
  if (typeof value !== "object" || value === null || Array.isArray(value) || typeof (value as ChatChunk).type !== "string") {
    throw new ChatStreamError(`The reply stream sent a chunk without a type: ${truncate(data)}`);
  }
  return value as ChatChunk;
}

function truncate(text: string): string {
  return text.length > 80 ? `${text.slice(0, 80)}…` : text;
}

/** One text part of the reply. */
export interface ReplyTextPart {
  readonly id: string;
  readonly text: string;
  /** True until its "text-end". */
  readonly open: boolean;
}

/** The reply as built so far from its chunks. */
export interface Reply {
  /** The `messageId` of the "start" chunk, when it had one. */
  readonly messageId: string | null;
  readonly parts: readonly ReplyTextPart[];
  /** True after "finish". */
  readonly finished: boolean;
  readonly finishReason: string | null;
}

/** A reply before its first chunk. */
export const EMPTY_REPLY: Reply = { messageId: null, parts: [], finished: false, finishReason: null };

/** The reply text: its parts' texts in order. */
export function replyText(reply: Reply): string {
  return reply.parts.map((part) => part.text).join("");
}

const stringField = (chunk: ChatChunk, field: string): string | null => {
  const value = chunk[field];
  return typeof value === "string" ? value : null;
};

/**
 * The reply after `chunk`. Throws `ChatStreamError` for an "error" chunk (its `errorText`)
 * and for a delta or end of a part that was never started. Chunks of other types (steps,
 * and whatever a newer service adds) leave the reply as it is.
 */
export function applyChunk(reply: Reply, chunk: ChatChunk): Reply {
  switch (chunk.type) {
    case "start":
      return { ...reply, messageId: stringField(chunk, "messageId") ?? reply.messageId };
    case "text-start": {
      const id = stringField(chunk, "id") ?? "";
      // A restarted id keeps its place and its text.
      if (reply.parts.some((part) => part.id === id)) {
        return { ...reply, parts: reply.parts.map((part) => (part.id === id ? { ...part, open: true } : part)) };
      }
      return { ...reply, parts: [...reply.parts, { id, text: "", open: true }] };
    }
    case "text-delta":
    case "text-end": {
      const id = stringField(chunk, "id") ?? "";
      const index = reply.parts.findIndex((part) => part.id === id);
      if (index < 0) throw new ChatStreamError(`The reply stream sent ${chunk.type} for text part "${id}", which was never started.`);
      const part = reply.parts[index]!;
      const next =
        chunk.type === "text-delta"
          ? { ...part, text: part.text + (stringField(chunk, "delta") ?? "") }
          : { ...part, open: false };
      return { ...reply, parts: reply.parts.map((old, i) => (i === index ? next : old)) };
    }
    case "finish":
      return { ...reply, finished: true, finishReason: stringField(chunk, "finishReason") };
    case "error":
      throw new ChatStreamError(stringField(chunk, "errorText") || "The chat reply failed.");
    default:
      return reply;
  }
}

/**
 * Reads a whole reply stream: calls `onChunk` with the reply after every chunk that arrives
 * and resolves with the final reply. Rejects with `ChatStreamError` as `applyChunk` does,
 * and with the read error when the stream breaks.
 */
export async function readReplyStream(
  body: ReadableStream<Uint8Array>,
  onChunk: (reply: Reply, chunk: ChatChunk) => void,
): Promise<Reply> {
  const decoder = createEventDataDecoder();
  const reader = body.getReader();
  let reply = EMPTY_REPLY;
  const take = (events: string[]): void => {
    for (const data of events) {
      const chunk = parseChunk(data);
      if (chunk === null) continue;
      reply = applyChunk(reply, chunk);
      onChunk(reply, chunk);
    }
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      take(decoder.push(value));
    }
    take(decoder.end());
    return reply;
  } catch (error) {
    void reader.cancel().catch(() => undefined);
    throw error;
  } finally {
    reader.releaseLock();
  }
}
