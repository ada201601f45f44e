import { describe, expect, it } from "vitest";
import { cardsOf, readByCommands, sourceById, sourceOfKind, sourcesFor } from "./sources";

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

describe("cards of each build", () => {
  const cards = (platform: "macos" | "linux") =>
    cardsOf(sourcesFor(platform)).map(({ id, card }) => [id, card.name, card.detail, card.action, card.filled]);

  it("macOS shows three cards in display order with their texts, and no card for mail", () => {
    expect(cards("macos")).toEqual([
      ["messages", "Messages", "Read locally · last 24 months", "Connect", true],
      ["notes", "Notes", "Apple Notes · read locally", "Connect", true],
      ["documents", "Documents", "Drag in, or pick a folder", "Add", false],
    ]);
    expect(sourcesFor("macos").map((source) => source.id)).toEqual(["messages", "notes", "mail", "documents"]);
  });

  it("Linux adds Mail after Notes and Chats at the end", () => {
    expect(cards("linux")).toEqual([
      ["messages", "Messages", "Read locally · last 24 months", "Connect", true],
      ["notes", "Notes", "Note files · read locally", "Connect", true],
      ["mail", "Mail", "Sent mail · Thunderbird, Evolution, Maildir", "Connect", true],
      ["documents", "Documents", "Drag in, or pick a folder", "Add", false],
      ["chats", "Chats", "WhatsApp, Telegram or a Mac's Messages · pick the exported files", "Add", false],
    ]);
  });
});
