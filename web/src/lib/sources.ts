// The user's local sources, each listed once: its card on the connect page, the host commands
// that read it, and the names the backend stores its items under, read from the table of
// sources that the host and the backend are built from too. Every other module that needs one
// of these facts looks it up here.
import sharedTable from "../../../shared/sources.json";
import { PLATFORM, type PagePlatform } from "./build-settings";
import {
  type ExportsCommand,
  type IngestCommand,
  type InspectCommand,
  type StatusCommand,
  type UploadCommand,
} from "./host-commands";

/** What a source's card shows. */
export interface SourceCard {
  readonly name: string;
  readonly detail: string;
  readonly action: string;
  /** Filled dark button ("Connect") or white with a hairline border ("Add"). */
  readonly filled: boolean;
}

/** How the pages read a source through the host. */
export type SourceReading =
  | {
      /** A status command first, then the ingest command for the user. */
      readonly by: "commands";
      readonly status: StatusCommand;
      readonly ingest: IngestCommand;
      /** What the Full Disk Access overlay asks to read ("your messages"). */
      readonly overlayWording: string;
    }
  | {
      /** The file-open dialog, then one upload of the picked files. */
      readonly by: "picker";
      readonly upload: UploadCommand;
    }
  | {
      /** The file-open dialog, what the picked exports hold, the user's own name, then one ingest. */
      readonly by: "exports";
      readonly inspect: InspectCommand;
      readonly ingest: ExportsCommand;
    };

/** The names the host sends a source's items under, as the backend stores them. */
export interface BackendNames {
  /** Batch or upload kind; the status breakdown lists the items under it. */
  readonly kind: string;
  /** Source id of the batch (documents: one per upload, this pattern in UTC). */
  readonly sourceId: string;
  /** `source_type` of each item. */
  readonly sourceType: string;
}

/** One source. */
export interface Source {
  /** The source id on the pages: the card id, the key of the card-state map. */
  readonly id: SourceId;
  /** Its card, or null for a source the page reads but does not show. */
  readonly card: SourceCard | null;
  readonly reading: SourceReading;
  readonly backend: BackendNames;
  /** Other kinds under which the backend's breakdown may list this source's items. */
  readonly kindAliases: readonly string[];
}

/** A row of the shared table of sources, as the pages read it. */
export interface SharedSourceRow {
  readonly id: string;
  readonly platforms: readonly string[];
  readonly card_platforms: readonly string[];
  readonly card: {
    readonly name: string;
    /** One text, or one per platform. */
    readonly detail: string | Readonly<Record<string, string>>;
    readonly action: string;
    readonly filled: boolean;
    readonly icon: string;
  };
  readonly status_command: string | null;
  readonly ingest_command: string;
  readonly inspect_command: string | null;
  readonly overlay_wording: string | null;
  readonly kinds: readonly string[];
  readonly kind_aliases: readonly string[];
  readonly source_id: string;
  readonly source_type: string;
  readonly label: string;
  readonly kind_labels?: Readonly<Record<string, string>>;
}

/** The shared table's rows (shared/sources.json, which the host and backend are built from too). */
export const SOURCE_ROWS: readonly SharedSourceRow[] = sharedTable.sources;

// How a row is read follows from its commands: an inspect command means picked exports, no
// status command means picked files, and otherwise a status then an ingest command.
function readingOf(row: SharedSourceRow): SourceReading {
  if (row.inspect_command !== null) {
    return { by: "exports", inspect: row.inspect_command as InspectCommand, ingest: row.ingest_command as ExportsCommand };
  }
  if (row.status_command === null) return { by: "picker", upload: row.ingest_command as UploadCommand };
  return {
    by: "commands",
    status: row.status_command as StatusCommand,
    ingest: row.ingest_command as IngestCommand,
    overlayWording: row.overlay_wording ?? "",
  };
}

function cardOf(row: SharedSourceRow, platform: PagePlatform): SourceCard | null {
  if (!row.card_platforms.includes(platform)) return null;
  const { name, detail, action, filled } = row.card;
  return { name, detail: typeof detail === "string" ? detail : (detail[platform] ?? ""), action, filled };
}

/**
 * Every source of a build, in the table's order: the macOS build shows three cards and reads
 * mail without one; the Linux build adds the Mail and Chats cards.
 */
export function sourcesFor(platform: PagePlatform): readonly Source[] {
  return SOURCE_ROWS.filter((row) => row.platforms.includes(platform)).map((row) => ({
    id: row.id as SourceId,
    card: cardOf(row, platform),
    reading: readingOf(row),
    backend: { kind: row.kinds[0] ?? "", sourceId: row.source_id, sourceType: row.source_type },
    kindAliases: [...row.kinds.slice(1), ...row.kind_aliases],
  }));
}

/** Every source of this build. */
export const SOURCES: readonly Source[] = sourcesFor(PLATFORM);

/** A source that has a card. */
export type CardSource = Source & { readonly card: SourceCard };

/** A source read through its status and ingest commands. */
export type CommandSource = Source & { readonly reading: Extract<SourceReading, { by: "commands" }> };

/** A source read through the file-open dialog and an upload. */
export type PickerSource = Source & { readonly reading: Extract<SourceReading, { by: "picker" }> };

/** A source read from picked exports: inspected first, then read for the sender who is the user. */
export type ExportsSource = Source & { readonly reading: Extract<SourceReading, { by: "exports" }> };

/** The sources of `sources` that have cards, in display order. */
export function cardsOf(sources: readonly Source[]): readonly CardSource[] {
  return sources.filter((source): source is CardSource => source.card !== null);
}

/** The sources that have cards, in display order. */
export const SOURCE_CARDS: readonly CardSource[] = cardsOf(SOURCES);

// Maps rather than object lookups, so that ids such as "constructor" find nothing.
const BY_ID = new Map<string, Source>(SOURCES.map((source) => [source.id, source]));
const BY_KIND = new Map<string, Source>(
  SOURCES.flatMap((source) => [source.backend.kind, ...source.kindAliases].map((kind) => [kind, source] as const)),
);

/** The source of a page-side id ("messages"), or undefined for an id the table does not know. */
export function sourceById(id: string): Source | undefined {
  return BY_ID.get(id);
}

/** The source whose items the backend's breakdown lists under `kind` ("text" → notes), or undefined. */
export function sourceOfKind(kind: string): Source | undefined {
  return BY_KIND.get(kind);
}

/** Id of a source on the pages. */
export type SourceId = "messages" | "notes" | "mail" | "documents" | "chats";

/** True for a source read through its status and ingest commands. */
export function readByCommands(source: Source): source is CommandSource {
  return source.reading.by === "commands";
}
