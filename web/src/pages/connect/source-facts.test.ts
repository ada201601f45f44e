// What stays hand-written beside the shared table of sources (shared/sources.json): the host
// commands the pages know by name, and an icon for every card. And the table itself: each kind
// belongs to one source, and each command to one.
import { describe, expect, it } from "vitest";
import { HOST_COMMAND } from "../../lib/host-commands";
import { SOURCE_ROWS } from "../../lib/sources";
import { CARD_ICONS } from "./source-card";

describe("the shared table of sources", () => {
  it.each(SOURCE_ROWS.map((row) => [row.id, row] as const))("%s: its commands are host commands, its icon is drawn", (_id, row) => {
    for (const command of [row.status_command, row.ingest_command, row.inspect_command]) {
      if (command !== null) expect(Object.values(HOST_COMMAND)).toContain(command);
    }
    expect(CARD_ICONS).toContain(row.card.icon);
    expect(row.kinds.length).toBeGreaterThan(0);
  });

  it("gives every kind and every command to one source only", () => {
    const kinds = SOURCE_ROWS.flatMap((row) => [...row.kinds, ...row.kind_aliases]);
    expect(new Set(kinds).size).toBe(kinds.length);
    const commands = SOURCE_ROWS.flatMap((row) => [row.status_command, row.ingest_command, row.inspect_command]).filter((c) => c !== null);
    expect(new Set(commands).size).toBe(commands.length);
  });
});
