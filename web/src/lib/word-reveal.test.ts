import { describe, expect, it } from "vitest";
import { revealDelayMs, revealedText, revealNext, revealPending, startReveal, updateReveal, type RevealState } from "./word-reveal";

// Runs the reveal to its end, returning what is shown after each step.
function steps(state: RevealState): string[] {
  const shown = [revealedText(state)];
  while (revealPending(state)) {
    state = revealNext(state);
    shown.push(revealedText(state));
  }
  return shown;
}

describe("word reveal", () => {
  it("shows the first word, then one more at a time, joined by single spaces", () => {
    expect(steps(startReveal("one two  three"))).toEqual(["one", "one two", "one two ", "one two  three"]);
    expect(steps(startReveal(""))).toEqual([""]);
  });

  const updates: { name: string; from: RevealState; text: string; shown: string; count: number }[] = [
    { name: "a grown reply keeps the words shown", from: { text: "a b c", shown: 2 }, text: "a b c d e", shown: "a b", count: 2 },
    { name: "a word that grows in place stays shown", from: { text: "a he", shown: 2 }, text: "a hello there", shown: "a hello", count: 2 },
    { name: "a text that was replaced starts again", from: { text: "a b c", shown: 3 }, text: "x b c d", shown: "x", count: 1 },
    { name: "a text that shrank below the shown words starts again", from: { text: "a b c", shown: 3 }, text: "a b", shown: "a", count: 1 },
    { name: "the same text changes nothing", from: { text: "a b", shown: 1 }, text: "a b", shown: "a", count: 1 },
    { name: "a reply growing from empty shows its first word", from: { text: "", shown: 1 }, text: "hi there", shown: "hi", count: 1 },
  ];
  for (const { name, from, text, shown, count } of updates) {
    it(name, () => {
      const next = updateReveal(from, text);
      expect(revealedText(next)).toBe(shown);
      expect(next.shown).toBe(count);
      expect(next.text).toBe(text);
    });
  }

  it("waits 85 to 150 ms between words", () => {
    expect([0, 0.5, 0.999].map(revealDelayMs)).toEqual([85, 117.5, 85 + 65 * 0.999]);
  });
});
