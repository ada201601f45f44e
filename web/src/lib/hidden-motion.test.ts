import { describe, expect, it } from "vitest";
import { HIDDEN_ATTRIBUTE, pauseMotionWhileHidden, type VisibilityDocument } from "./hidden-motion";

function fakeDocument(initial: DocumentVisibilityState) {
  const attributes = new Set<string>();
  const listeners = new Set<() => void>();
  const doc = {
    visibilityState: initial,
    documentElement: {
      setAttribute: (name: string) => void attributes.add(name),
      removeAttribute: (name: string) => void attributes.delete(name),
    },
    addEventListener: (_type: "visibilitychange", listener: () => void) => void listeners.add(listener),
    removeEventListener: (_type: "visibilitychange", listener: () => void) => void listeners.delete(listener),
  };
  const become = (state: DocumentVisibilityState) => {
    doc.visibilityState = state;
    for (const listener of listeners) listener();
  };
  return { doc: doc as VisibilityDocument, attributes, listeners, become };
}

describe("pauseMotionWhileHidden", () => {
  it("marks the root while hidden and clears it when shown again, until stopped", () => {
    const { doc, attributes, listeners, become } = fakeDocument("hidden");
    const stop = pauseMotionWhileHidden(doc);
    expect(attributes.has(HIDDEN_ATTRIBUTE)).toBe(true);
    become("visible");
    expect(attributes.has(HIDDEN_ATTRIBUTE)).toBe(false);
    become("hidden");
    expect(attributes.has(HIDDEN_ATTRIBUTE)).toBe(true);
    stop();
    expect(listeners.size).toBe(0);
  });
});
