import { describe, expect, it } from "vitest";
import { messageText } from "./chat-display";
import {
  CHAT_BODY_EMPTY,
  CHAT_FETCH_FAILED,
  chatEndpoint,
  createChatSession,
  newChatId,
  type ChatRequestBody,
  type ChatState,
} from "./chat-session";

const sse = (...chunks: object[]) => chunks.map((chunk) => `data: ${JSON.stringify(chunk)}\n\n`).join("") + "data: [DONE]\n\n";
const REPLY = sse(
  { type: "start", messageId: "srv-1" },
  { type: "text-start", id: "t" },
  { type: "text-delta", id: "t", delta: "hello " },
  { type: "text-delta", id: "t", delta: "there" },
  { type: "text-end", id: "t" },
  { type: "finish" },
);

// A fetch that answers each call with the next response and records what was sent.
function fakeFetch(...answers: (() => Response | Promise<Response>)[]) {
  const calls: { url: string; init: RequestInit }[] = [];
  const fetch = async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    const answer = answers.shift();
    if (!answer) throw new Error("no answer scripted");
    return answer();
  };
  return { fetch, calls, body: (n: number) => JSON.parse(String(calls[n]!.init.body)) as ChatRequestBody };
}

function session(fetch: ReturnType<typeof fakeFetch>, endpoint = "/api/chat") {
  let next = 0;
  const chat = createChatSession({ fetch: fetch.fetch, chatId: "CHAT0123456789ab", endpoint: () => endpoint, newId: () => `m${++next}` });
  const seen: ChatState[] = [];
  chat.subscribe(() => seen.push(chat.getState()));
  // Resolves once the status has left "submitted" and "streaming".
  const settled = () =>
    new Promise<ChatState>((resolve) => {
      const check = () => {
        const state = chat.getState();
        if (state.status === "ready" || state.status === "error") resolve(state);
        else setTimeout(check, 0);
      };
      check();
    });
  return { chat, seen, settled };
}

describe("chat session", () => {
  it("posts the whole conversation and streams the reply into it", async () => {
    const fetch = fakeFetch(() => new Response(REPLY), () => new Response(REPLY));
    const { chat, seen, settled } = session(fetch);
    expect(chat.send("hi")).toBe(true);
    expect(chat.getState()).toMatchObject({ status: "submitted", error: null });
    const first = await settled();
    expect(first.messages.map((m) => [m.id, m.role, messageText(m)])).toEqual([
      ["m1", "user", "hi"],
      ["srv-1", "assistant", "hello there"],
    ]);
    expect(seen.map((s) => s.status)).toEqual(["submitted", "streaming", "streaming", "streaming", "streaming", "streaming", "streaming", "ready"]);
    expect(fetch.calls[0]!.url).toBe("/api/chat");
    expect(fetch.calls[0]!.init.method).toBe("POST");
    expect(fetch.calls[0]!.init.headers).toEqual({ "Content-Type": "application/json" });
    expect(fetch.body(0)).toEqual({
      id: "CHAT0123456789ab",
      messages: [{ id: "m1", role: "user", parts: [{ type: "text", text: "hi" }] }],
      trigger: "submit-message",
    });

    chat.send("and you?");
    await settled();
    expect(fetch.body(1).id).toBe("CHAT0123456789ab");
    expect(fetch.body(1).messages.map((m) => [m.role, m.parts[0]!.text])).toEqual([
      ["user", "hi"],
      ["assistant", "hello there"],
      ["user", "and you?"],
    ]);
  });

  const failures: { name: string; answer: () => Response | Promise<Response>; message: string; reply?: string }[] = [
    { name: "a non-OK answer with a body", answer: () => new Response("rate limited", { status: 429 }), message: "rate limited" },
    { name: "a non-OK answer without a body", answer: () => new Response(null, { status: 502 }), message: CHAT_FETCH_FAILED },
    { name: "an OK answer without a body", answer: () => new Response(null, { status: 200 }), message: CHAT_BODY_EMPTY },
    { name: "a failed request", answer: () => Promise.reject(new TypeError("Failed to fetch")), message: "Failed to fetch" },
    {
      name: "an error chunk after some text",
      answer: () => new Response(sse({ type: "text-start", id: "a" }, { type: "text-delta", id: "a", delta: "par" }, { type: "error", errorText: "overloaded" })),
      message: "overloaded",
      reply: "par",
    },
    {
      name: "an error chunk before any text (no empty reply is kept)",
      answer: () => new Response(sse({ type: "start", messageId: "srv-9" }, { type: "start-step" }, { type: "error", errorText: "too long" })),
      message: "too long",
    },
  ];
  for (const { name, answer, message, reply } of failures) {
    it(`shows ${name} as an error and keeps the conversation`, async () => {
      const fetch = fakeFetch(answer, () => new Response(REPLY));
      const { chat, settled } = session(fetch);
      chat.send("hi");
      const state = await settled();
      expect(state).toMatchObject({ status: "error", error: message });
      expect(state.messages.map(messageText)).toEqual(reply === undefined ? ["hi"] : ["hi", reply]);
      // The next message clears the error and is sent with what came before.
      chat.send("again");
      expect(chat.getState().error).toBeNull();
      expect((await settled()).status).toBe("ready");
      expect(fetch.body(1).messages.map((m) => m.parts[0]?.text)).toEqual(reply === undefined ? ["hi", "again"] : ["hi", reply, "again"]);
    });
  }

  it("ignores a message while a reply is in flight, and an answer without chunks adds no reply", async () => {
    let release!: () => void;
    const held = new Promise<Response>((resolve) => (release = () => resolve(new Response("<!doctype html><html></html>"))));
    const fetch = fakeFetch(() => held);
    const { chat, settled } = session(fetch);
    chat.send("one");
    expect(chat.send("two")).toBe(false);
    release();
    const state = await settled();
    expect(state.status).toBe("ready");
    expect(state.messages.map(messageText)).toEqual(["one"]);
    expect(fetch.calls).toHaveLength(1);
  });

  it("changes nothing after dispose and aborts the request", async () => {
    let signal: AbortSignal | undefined;
    const fetch = fakeFetch(() => new Promise<Response>(() => undefined));
    const wrapped = { ...fetch, fetch: (url: string, init: RequestInit) => ((signal = init.signal ?? undefined), fetch.fetch(url, init)) };
    const { chat, seen } = session(wrapped);
    chat.send("hi");
    chat.dispose();
    expect(signal?.aborted).toBe(true);
    expect(chat.send("more")).toBe(false);
    expect(seen.map((s) => s.status)).toEqual(["submitted"]);
  });
});

describe("chat endpoint and ids", () => {
  it("posts to the site server outside the host and to the backend inside it", () => {
    expect(chatEndpoint(false, "u 1")).toBe("/api/chat");
    expect(chatEndpoint(true, "u 1")).toMatch(/\/v1\/users\/u%201\/chat$/);
  });

  it("makes ids of 16 letters and digits, skipping the bytes that would bias them", () => {
    expect(newChatId()).toMatch(/^[0-9A-Za-z]{16}$/);
    expect(newChatId()).not.toBe(newChatId());
    // 248 and above are skipped (the first round has only five usable bytes); 62 wraps to "0".
    let round = 0;
    const bytes = (target: Uint8Array) => (round++ === 0 ? target.fill(255).set([0, 62, 10, 36, 247]) : target.fill(61));
    expect(newChatId(bytes)).toBe("00Aazzzzzzzzzzzz");
  });
});
