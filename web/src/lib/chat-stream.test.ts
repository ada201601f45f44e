import { describe, expect, it } from "vitest";
import {
  applyChunk,
  ChatStreamError,
  createEventDataDecoder,
  EMPTY_REPLY,
  parseChunk,
  readReplyStream,
  replyText,
  type ChatChunk,
  type Reply,
} from "./chat-stream";

const sse = (...chunks: (ChatChunk | string)[]): string =>
  chunks.map((chunk) => `data: ${typeof chunk === "string" ? chunk : JSON.stringify(chunk)}\n\n`).join("");

const FULL_REPLY = sse(
  { type: "start", messageId: "m-1" },
  { type: "start-step" },
  { type: "text-start", id: "t" },
  { type: "text-delta", id: "t", delta: "héllo " },
  { type: "text-delta", id: "t", delta: "wörld 👋" },
  { type: "text-end", id: "t" },
  { type: "finish-step" },
  { type: "finish", finishReason: "stop" },
  "[DONE]",
);

// A body that hands the bytes over in the pieces given.
function bodyOf(pieces: readonly Uint8Array[]): ReadableStream<Uint8Array> {
  return new ReadableStream({
    start(controller) {
      for (const piece of pieces) controller.enqueue(piece);
      controller.close();
    },
  });
}

function splitAt(bytes: Uint8Array, cuts: readonly number[]): Uint8Array[] {
  const pieces: Uint8Array[] = [];
  let start = 0;
  for (const cut of [...cuts, bytes.length]) {
    pieces.push(bytes.slice(start, cut));
    start = cut;
  }
  return pieces;
}

async function read(text: string, cuts: readonly number[] = []): Promise<{ reply: Reply; texts: string[] }> {
  const texts: string[] = [];
  const reply = await readReplyStream(bodyOf(splitAt(new TextEncoder().encode(text), cuts)), (r) => texts.push(replyText(r)));
  return { reply, texts };
}

describe("reading a reply stream", () => {
  it("builds a full reply and reports it after every chunk", async () => {
    const { reply, texts } = await read(FULL_REPLY);
    expect(reply).toEqual({
      messageId: "m-1",
      parts: [{ id: "t", text: "héllo wörld 👋", open: false }],
      finished: true,
      finishReason: "stop",
    });
    expect(texts).toEqual(["", "", "", "héllo ", "héllo wörld 👋", "héllo wörld 👋", "héllo wörld 👋", "héllo wörld 👋"]);
  });

  it("gives the same reply whatever the read boundaries, also inside a multi-byte character", async () => {
    const bytes = new TextEncoder().encode(FULL_REPLY);
    const { reply: whole } = await read(FULL_REPLY);
    // Every single cut, then every byte on its own.
    for (let cut = 1; cut < bytes.length; cut++) {
      expect((await read(FULL_REPLY, [cut])).reply, `cut at ${cut}`).toEqual(whole);
    }
    const everyByte = Array.from({ length: bytes.length - 1 }, (_, i) => i + 1);
    expect((await read(FULL_REPLY, everyByte)).reply).toEqual(whole);
  });

  const failures: { name: string; stream: string; message: string | RegExp; textBefore: string }[] = [
    {
      name: "an error chunk ends the reply with its text",
      stream: sse({ type: "start" }, { type: "text-start", id: "a" }, { type: "text-delta", id: "a", delta: "so far" }, { type: "error", errorText: "model overloaded" }),
      message: "model overloaded",
      textBefore: "so far",
    },
    {
      name: "a delta without text-start",
      stream: sse({ type: "start" }, { type: "text-delta", id: "x", delta: "hi" }),
      message: /text-delta for text part "x", which was never started/,
      textBefore: "",
    },
    {
      name: "an end for another id than the started one",
      stream: sse({ type: "text-start", id: "a" }, { type: "text-end", id: "b" }),
      message: /text-end for text part "b"/,
      textBefore: "",
    },
    { name: "data that is not JSON", stream: "data: <html>\n\n", message: /not JSON: <html>/, textBefore: "" },
    { name: "a chunk without a type", stream: sse('{"id":"a"}'), message: /without a type/, textBefore: "" },
  ];
  for (const { name, stream, message, textBefore } of failures) {
    it(`fails on ${name}`, async () => {
      const texts: string[] = [];
      const reading = readReplyStream(bodyOf([new TextEncoder().encode(stream)]), (r) => texts.push(replyText(r)));
      await expect(reading).rejects.toThrow(ChatStreamError);
      await expect(reading).rejects.toThrow(message);
      expect(texts.at(-1) ?? "").toBe(textBefore);
    });
  }

  it("skips [DONE], comments, other fields and chunk types it does not know", async () => {
    const stream =
      ": keep-alive\n\nevent: message\nid: 7\nretry: 10\n" +
      sse({ type: "text-start", id: "a" }) +
      sse({ type: "reasoning-delta", id: "r", delta: "hmm" }, "[DONE]", { type: "text-delta", id: "a", delta: "ok" });
    expect(replyText((await read(stream)).reply)).toBe("ok");
  });

  it("reads a body that is not an event stream (the landing page's HTML) as an empty reply", async () => {
    const { reply, texts } = await read("<!doctype html>\n<html><body>Quenloft</body></html>\n");
    expect(reply).toEqual(EMPTY_REPLY);
    expect(texts).toEqual([]);
  });

  it("keeps the text of several parts in their order", async () => {
    const stream = sse(
      { type: "text-start", id: "1" },
      { type: "text-start", id: "2" },
      { type: "text-delta", id: "2", delta: "B" },
      { type: "text-delta", id: "1", delta: "A" },
    );
    expect(replyText((await read(stream)).reply)).toBe("AB");
  });
});

describe("event framing", () => {
  const cases: { name: string; input: string[]; events: string[] }[] = [
    { name: "CRLF line ends, split between CR and LF", input: ["data: a\r", "\n\r", "\ndata: b\r\n\r\n"], events: ["a", "b"] },
    { name: "lone CR line ends", input: ["data: a\r\rdata: b\r\r"], events: ["a", "b"] },
    { name: "several data lines join with a newline", input: ["data: a\ndata:b\n\n"], events: ["a\nb"] },
    { name: "only one space after the colon is removed", input: ["data:  a\n\n"], events: [" a"] },
    { name: "a blank line without data dispatches nothing", input: ["\n\nid: 1\n\n"], events: [] },
    { name: "an event cut off before its blank line is dropped", input: ["data: a\n\ndata: {\"type\""], events: ["a"] },
  ];
  for (const { name, input, events } of cases) {
    it(name, () => {
      const decoder = createEventDataDecoder();
      const seen = input.flatMap((text) => decoder.push(new TextEncoder().encode(text)));
      expect([...seen, ...decoder.end()]).toEqual(events);
    });
  }
});

describe("single chunks", () => {
  it("reads [DONE] as no chunk", () => {
    expect(parseChunk("[DONE]")).toBeNull();
  });

  it("takes the finish reason and an error chunk without text", () => {
    expect(applyChunk(EMPTY_REPLY, { type: "finish", finishReason: "length" })).toMatchObject({ finished: true, finishReason: "length" });
    expect(applyChunk(EMPTY_REPLY, { type: "finish" })).toMatchObject({ finished: true, finishReason: null });
    expect(() => applyChunk(EMPTY_REPLY, { type: "error" })).toThrow("The chat reply failed.");
  });
});
