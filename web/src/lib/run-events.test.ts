import { describe, expect, it } from "vitest";
import { readRunMessage, sourceLabel } from "./run-events";

it.each([
  ["[DONE]", { kind: "done" }],
  [" [DONE]", { kind: "skip" }],
  ["not json", { kind: "skip" }],
  ["42", { kind: "skip" }],
  ["null", { kind: "skip" }],
  ["[1]", { kind: "skip" }],
  ['{"event":"x"}', { kind: "event", event: { event: "x" } }],
])("reads %j", (data, message) => {
  expect(readRunMessage(data)).toEqual(message);
});

describe("sourceLabel", () => {
  it.each([
    ["imessage", "Messages"],
    ["text", "Notes"],
    ["notes", "Notes"],
    ["document", "Documents"],
    ["email_mbox", "Mail"],
    ["email", "Mail"],
    ["whatsapp", "WhatsApp"],
    ["telegram", "Telegram"],
    ["fax", "fax"],
    ["constructor", "constructor"],
  ])("%s → %s", (kind, label) => {
    expect(sourceLabel(kind)).toBe(label);
  });
});
