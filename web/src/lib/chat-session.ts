// One conversation of the chat page: sends each user message with the whole conversation,
// reads the streamed reply into the message list, and reports its status.
import { userUrl } from "./backend-paths";
import type { ChatMessage, ChatStatus } from "./chat-display";
import { readReplyStream, type Reply } from "./chat-stream";

/** Site-server path of the chat replies. */
export const SITE_CHAT_PATH = "/api/chat";

/** Message of a non-OK answer without a body. */
export const CHAT_FETCH_FAILED = "Failed to fetch the chat response.";
/** Message of an OK answer without a body. */
export const CHAT_BODY_EMPTY = "The response body is empty.";

/**
 * Where a chat message is sent. The desktop host serves no site server, so inside it the
 * backend service answers the same request with the same stream.
 */
export function chatEndpoint(inHost: boolean, userId: string): string {
  return inHost ? userUrl(userId, "/chat") : SITE_CHAT_PATH;
}

const ID_ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

/** Fills a byte array with random values (the webview's cryptographic generator by default). */
export type RandomBytes = (bytes: Uint8Array) => void;

const browserRandomBytes: RandomBytes = (bytes) => {
  const crypto = globalThis.crypto as Crypto | undefined;
  if (typeof crypto?.getRandomValues === "function") {
    crypto.getRandomValues(bytes);
    return;
  }
  for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
};

/** 16 random characters from 0-9, A-Z and a-z. */
export function newChatId(randomBytes: RandomBytes = browserRandomBytes): string {
  let id = "";
  const bytes = new Uint8Array(32);
  while (id.length < 16) {
    randomBytes(bytes);
    for (const byte of bytes) {
      // 248 = 4 × 62: bytes above it would favour the first letters.
      if (byte < 248 && id.length < 16) id += ID_ALPHABET[byte % 62];
    }
  }
  return id;
}

/** The body of one chat request. */
export interface ChatRequestBody {
  readonly id: string;
  readonly messages: readonly { id: string; role: string; parts: { type: "text"; text: string }[] }[];
  readonly trigger: "submit-message";
}

/** The request body: the chat id and every message oldest first, with their text parts. */
export function chatRequestBody(chatId: string, messages: readonly ChatMessage[]): ChatRequestBody {
  return {
    id: chatId,
    messages: messages.map((message) => ({
      id: message.id,
      role: message.role,
      parts: message.parts.flatMap((part) =>
        part.type === "text" && "text" in part && typeof part.text === "string" ? [{ type: "text" as const, text: part.text }] : [],
      ),
    })),
    trigger: "submit-message",
  };
}

/** The failure message of a chat answer, or null when its body can be read as the stream. */
export async function answerFailure(response: Response): Promise<string | null> {
  if (!response.ok) {
    let text = "";
    try {
      text = await response.text();
    } catch {
      // An unreadable body reads as an empty one.
    }
    return text || CHAT_FETCH_FAILED;
  }
  return response.body === null ? CHAT_BODY_EMPTY : null;
}

/** The conversation and where it stands. */
export interface ChatState {
  readonly messages: readonly ChatMessage[];
  readonly status: ChatStatus;
  /** The message of the last failure while the status is "error", else null. */
  readonly error: string | null;
}

/** What a session needs from the page. */
export interface ChatSessionDeps {
  readonly fetch: (input: string, init: RequestInit) => Promise<Response>;
  /** The chat id, one per page load. */
  readonly chatId: string;
  /** Where to post, asked for each message. */
  readonly endpoint: () => string;
  /** A new message id (16 random characters by default). */
  readonly newId?: () => string;
}

/** The conversation of one page. */
export interface ChatSession {
  getState(): ChatState;
  /** Calls `listener` after every change; returns the unsubscribe function. */
  subscribe(listener: () => void): () => void;
  /** Sends `text` as a user message; false (and nothing sent) while a reply is in flight. */
  send(text: string): boolean;
  /** Stops the reply in flight; nothing changes afterwards. */
  dispose(): void;
}

function failureMessage(reason: unknown): string {
  if (reason instanceof Error && reason.message) return reason.message;
  if (typeof reason === "string" && reason) return reason;
  return CHAT_FETCH_FAILED;
}

/** A session that starts "ready" with no messages. */
export function createChatSession(deps: ChatSessionDeps): ChatSession {
  const newId = deps.newId ?? (() => newChatId());
  let state: ChatState = { messages: [], status: "ready", error: null };
  let disposed = false;
  let inFlight: AbortController | null = null;
  const listeners = new Set<() => void>();

  const update = (next: Partial<ChatState>): void => {
    if (disposed) return;
    state = { ...state, ...next };
    for (const listener of [...listeners]) listener();
  };

  const replyMessage = (id: string, reply: Reply): ChatMessage => ({
    id,
    role: "assistant",
    parts: reply.parts.map((part) => ({ type: "text", text: part.text })),
  });

  const exchange = async (sent: readonly ChatMessage[], controller: AbortController): Promise<void> => {
    const response = await deps.fetch(deps.endpoint(), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(chatRequestBody(deps.chatId, sent)),
      signal: controller.signal,
    });
    const failure = await answerFailure(response);
    if (failure !== null) throw new Error(failure);
    let replyId: string | null = null;
    await readReplyStream(response.body!, (reply) => {
      if (controller.signal.aborted) return;
      // The reply joins the conversation with its first text part, so a reply that fails
      // or ends before any text leaves no empty message behind.
      if (reply.parts.length === 0) {
        update({ status: "streaming" });
        return;
      }
      replyId ??= reply.messageId ?? newId();
      update({ messages: [...sent, replyMessage(replyId, reply)], status: "streaming" });
    });
  };

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    send(text) {
      if (disposed || state.status === "submitted" || state.status === "streaming") return false;
      const sent = [...state.messages, { id: newId(), role: "user" as const, parts: [{ type: "text" as const, text }] }];
      const controller = new AbortController();
      inFlight = controller;
      update({ messages: sent, status: "submitted", error: null });
      exchange(sent, controller).then(
        () => {
          if (inFlight === controller) inFlight = null;
          update({ status: "ready" });
        },
        (reason: unknown) => {
          if (inFlight === controller) inFlight = null;
          if (!controller.signal.aborted) update({ status: "error", error: failureMessage(reason) });
        },
      );
      return true;
    },
    dispose() {
      disposed = true;
      inFlight?.abort();
      inFlight = null;
      listeners.clear();
    },
  };
}
