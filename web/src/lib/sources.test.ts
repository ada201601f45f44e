import { describe, expect, it } from "vitest";
import { WORDS } from "./platform-words";
import { readByCommands, SOURCE_CARDS, sourceById, sourceOfKind } from "./sources";

describe("source ids", () => {
  it.each([
    ["messages", "imessage", "your messages"],
    ["notes", "text", "your notes"],
    ["mail", "email_mbox", "your mail"],
    ["documents", "document", null],
  ] as const)("%s is stored as %s; the overlay asks for %s", (id, kind, wording) => {
    const source = sourceById(id)!;
    expect(source.backend.kind).toBe(kind);
    expect(readByCommands(source) ? source.reading.overlayWording : null).toBe(wording);
  });

  it.each(["fax", "constructor", "__proto__", ""])("%j is not a source", (id) => {
    expect(sourceById(id)).toBeUndefined();
  });
});

describe("sourceOfKind", () => {
  it.each([
    ["imessage", "messages"],
    ["text", "notes"],
    ["notes", "notes"],
    ["email_mbox", "mail"],
    ["email", "mail"],
    ["document", "documents"],
    ["documents", "documents"],
    ["fax", undefined],
    ["constructor", undefined],
    ["__proto__", undefined],
  ])("%s → %s", (kind, id) => {
    expect(sourceOfKind(kind)?.id).toBe(id);
  });
});

describe("SOURCE_CARDS", () => {
  it("shows three cards in display order with their texts, and no card for mail", () => {
    expect(SOURCE_CARDS.map(({ id, card }) => [id, card.name, card.detail, card.action, card.filled])).toEqual([
      ["messages", "Messages", "Read locally · last 24 months", "Connect", true],
      ["notes", "Notes", WORDS.notesDetail, "Connect", true],
      ["documents", "Documents", "Drag in, or pick a folder", "Add", false],
    ]);
  });
});
