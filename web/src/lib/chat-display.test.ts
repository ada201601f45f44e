import { describe, expect, it } from "vitest";
import { MemoryStorage } from "../testing/memory-storage";
import {
  displayedEntries,
  HAND_OVER_KEY,
  messageText,
  takeHandOver,
  writeHandOver,
  type ChatMessage,
  type ChatStatus,
  type HandOver,
} from "./chat-display";

const user = (id: string, text: string): ChatMessage => ({ id, role: "user", parts: [{ type: "text", text }] });
const model = (id: string, text: string): ChatMessage => ({ id, role: "assistant", parts: [{ type: "text", text }] });
const handOver: HandOver = { opening: "there you are.", firstReply: "hi" };
const opening = ["opening", "model", "there you are.", false] as const;
const firstReply = ["first-reply", "user", "hi", false] as const;

type Row = readonly [id: string, role: string, text: string, streaming: boolean];
const rows = (messages: readonly ChatMessage[], hand: HandOver | null, status: ChatStatus): Row[] =>
  displayedEntries(messages, hand, status).map((e) => [e.id, e.role, e.text, e.streaming]);

describe("displayed list", () => {
  const cases: { name: string; messages: ChatMessage[]; hand: HandOver | null; status: ChatStatus; rows: Row[] }[] = [
    { name: "no hand-over and no messages: empty", messages: [], hand: null, status: "ready", rows: [] },
    { name: "a hand-over alone: opening, then first reply", messages: [], hand: handOver, status: "ready", rows: [opening, firstReply] },
    {
      name: "the first reply sent as a message is not shown twice",
      messages: [user("u1", "hi"), model("a1", "hello")],
      hand: handOver,
      status: "ready",
      rows: [opening, firstReply, ["a1", "model", "hello", false]],
    },
    {
      name: "a later user message equal to the first reply is left out, a different one shown",
      messages: [user("u1", "hi"), model("a1", "yes?"), user("u2", "hi"), user("u3", "hi again")],
      hand: handOver,
      status: "ready",
      rows: [opening, firstReply, ["a1", "model", "yes?", false], ["u3", "user", "hi again", false]],
    },
    {
      name: "a repeated message whose id is already listed stays",
      messages: [user("first-reply", "hi")],
      hand: handOver,
      status: "ready",
      rows: [opening, firstReply, ["first-reply", "user", "hi", false]],
    },
    {
      name: "without a hand-over nothing is left out",
      messages: [user("u1", "hi"), user("u2", "hi")],
      hand: null,
      status: "ready",
      rows: [["u1", "user", "hi", false], ["u2", "user", "hi", false]],
    },
    {
      name: "an assistant reply equal to the first reply is shown",
      messages: [model("a1", "hi")],
      hand: handOver,
      status: "ready",
      rows: [opening, firstReply, ["a1", "model", "hi", false]],
    },
    {
      name: "streaming marks only the last reply while streaming",
      messages: [user("u1", "q"), model("a1", "one"), user("u2", "r"), model("a2", "tw")],
      hand: null,
      status: "streaming",
      rows: [["u1", "user", "q", false], ["a1", "model", "one", false], ["u2", "user", "r", false], ["a2", "model", "tw", true]],
    },
    { name: "submitted marks the last reply too", messages: [model("a1", "")], hand: null, status: "submitted", rows: [["a1", "model", "", true]] },
    { name: "a last user message is never streaming", messages: [user("u1", "q")], hand: null, status: "submitted", rows: [["u1", "user", "q", false]] },
    { name: "ready and error mark nothing", messages: [model("a1", "x")], hand: null, status: "error", rows: [["a1", "model", "x", false]] },
  ];
  for (const { name, messages, hand, status, rows: expected } of cases) {
    it(name, () => expect(rows(messages, hand, status)).toEqual(expected));
  }

  it("shows every role but user as model, and joins only text parts", () => {
    const odd = { id: "s", role: "system", parts: [{ type: "text", text: "a" }, { type: "step-start" }, { type: "text", text: "b" }] };
    expect(rows([odd as unknown as ChatMessage], null, "ready")).toEqual([["s", "model", "ab", false]]);
    expect(messageText({ id: "x", role: "user", parts: [] })).toBe("");
  });
});

describe("hand-over", () => {
  it("is written as JSON and taken back once", () => {
    const storage = new MemoryStorage();
    writeHandOver(storage, handOver);
    expect(JSON.parse(storage.values.get(HAND_OVER_KEY)!)).toEqual(handOver);
    expect(takeHandOver(storage)).toEqual(handOver);
    expect(storage.values.has(HAND_OVER_KEY)).toBe(false);
    expect(takeHandOver(storage)).toBeNull();
  });

  const unusable: { name: string; stored: string | null; deleted: boolean }[] = [
    { name: "nothing stored", stored: null, deleted: false },
    { name: "text that is not JSON", stored: "hi", deleted: false },
    { name: "JSON that is not a record", stored: "[1]", deleted: true },
    { name: "a record without the first reply", stored: '{"opening":"x"}', deleted: true },
  ];
  for (const { name, stored, deleted } of unusable) {
    it(`gives no hand-over for ${name}`, () => {
      const storage = new MemoryStorage(stored === null ? {} : { [HAND_OVER_KEY]: stored });
      expect(takeHandOver(storage)).toBeNull();
      expect(storage.values.has(HAND_OVER_KEY)).toBe(stored !== null && !deleted);
    });
  }

  it("ignores storage that refuses or is missing", () => {
    const refusing = new MemoryStorage({ [HAND_OVER_KEY]: JSON.stringify(handOver) });
    refusing.failing = true;
    expect(() => writeHandOver(refusing, { opening: "other", firstReply: "other" })).not.toThrow();
    expect(takeHandOver(refusing)).toBeNull();
    expect(() => writeHandOver(null, handOver)).not.toThrow();
    expect(takeHandOver(null)).toBeNull();
  });
});
