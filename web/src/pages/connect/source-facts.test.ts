// The pages' source facts against the one shared table of sources (shared/sources.json), which
// the host's tables and the backend's kind lists are held against too (tests/sources).
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { CARD_ICONS } from "./source-card";
import { HOST_COMMAND } from "../../lib/host-commands";
import { sourceLabel } from "../../lib/run-events";
import { cardsOf, sourcesFor, type Source } from "../../lib/sources";

interface SharedRow {
  readonly id: string;
  readonly platforms: readonly ("macos" | "linux")[];
  readonly card_platforms: readonly ("macos" | "linux")[];
  readonly card: { readonly name: string; readonly icon: string };
  readonly status_command: string | null;
  readonly ingest_command: string;
  readonly inspect_command: string | null;
  readonly kinds: readonly string[];
  readonly kind_aliases: readonly string[];
  readonly source_id: string;
  readonly label: string;
  readonly kind_labels?: Readonly<Record<string, string>>;
}

const table = JSON.parse(readFileSync(new URL("../../../../shared/sources.json", import.meta.url), "utf8")) as {
  sources: SharedRow[];
};

function commandsOf(source: Source): [status: string | null, ingest: string, inspect: string | null] {
  const { reading } = source;
  if (reading.by === "commands") return [reading.status, reading.ingest, null];
  if (reading.by === "picker") return [null, reading.upload, null];
  return [null, reading.ingest, reading.inspect];
}

describe.each(["macos", "linux"] as const)("the %s build's sources", (platform) => {
  const sources = sourcesFor(platform);
  const rows = table.sources.filter((row) => row.platforms.includes(platform));

  it("are the table's rows, cards in its order", () => {
    expect(sources.map((source) => source.id).sort()).toEqual(rows.map((row) => row.id).sort());
    expect(cardsOf(sources).map((source) => source.id)).toEqual(
      rows.filter((row) => row.card_platforms.includes(platform)).map((row) => row.id),
    );
  });

  it.each(rows.map((row) => [row.id, row] as const))("%s has the table's names", (id, row) => {
    const source = sources.find((candidate) => candidate.id === id)!;
    expect(commandsOf(source)).toEqual([row.status_command, row.ingest_command, row.inspect_command]);
    for (const command of commandsOf(source)) if (command !== null) expect(Object.values(HOST_COMMAND)).toContain(command);
    expect([source.backend.kind, ...source.kindAliases]).toEqual([...row.kinds, ...row.kind_aliases]);
    expect(source.backend.sourceId).toBe(row.source_id);
    if (source.card !== null) expect(source.card.name).toBe(row.card.name);
    expect(CARD_ICONS).toContain(row.card.icon);
    for (const kind of [...row.kinds, ...row.kind_aliases]) expect(sourceLabel(kind)).toBe(row.kind_labels?.[kind] ?? row.label);
  });
});
