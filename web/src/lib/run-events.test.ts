import { expect, it } from "vitest";
import { readRunMessage } from "./run-events";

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
