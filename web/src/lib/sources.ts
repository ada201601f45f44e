// The user's local sources, each listed once: its card on the connect page, the host commands
// that read it, and the names the backend stores its items under. Every other module that
// needs one of these facts looks it up here.
import { PLATFORM, type PagePlatform } from "./build-settings";
import {
  HOST_COMMAND,
  type ExportsCommand,
  type IngestCommand,
  type InspectCommand,
  type StatusCommand,
  type UploadCommand,
} from "./host-commands";
import { platformWords } from "./platform-words";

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

/** The Linux build's Mail card; the macOS build reads mail without showing one. */
const MAIL_CARD: SourceCard = {
  name: "Mail",
  detail: "Sent mail · Thunderbird, Evolution, Maildir",
  action: "Connect",
  filled: true,
};

/**
 * Every source of a build: the cards in display order, then the sources without a card. The
 * macOS build shows three cards and counts mail; the Linux build adds Mail and Chats.
 */
export function sourcesFor(platform: PagePlatform): readonly Source[] {
  const linux = platform === "linux";
  const sources: Source[] = [
    {
      id: "messages",
      card: { name: "Messages", detail: "Read locally · last 24 months", action: "Connect", filled: true },
      reading: {
        by: "commands",
        status: HOST_COMMAND.imessageStatus,
        ingest: HOST_COMMAND.ingestImessage,
        overlayWording: "your messages",
      },
      backend: { kind: "imessage", sourceId: "imessage", sourceType: "imessage" },
      kindAliases: [],
    },
    {
      id: "notes",
      card: { name: "Notes", detail: platformWords(platform).notesDetail, action: "Connect", filled: true },
      reading: {
        by: "commands",
        status: HOST_COMMAND.notesStatus,
        ingest: HOST_COMMAND.ingestNotes,
        overlayWording: "your notes",
      },
      backend: { kind: "text", sourceId: "notes", sourceType: "notes" },
      kindAliases: ["notes"],
    },
    {
      id: "mail",
      card: linux ? MAIL_CARD : null,
      reading: {
        by: "commands",
        status: HOST_COMMAND.mailStatus,
        ingest: HOST_COMMAND.ingestMail,
        overlayWording: "your mail",
      },
      backend: { kind: "email_mbox", sourceId: "email", sourceType: "email" },
      kindAliases: ["email"],
    },
    {
      id: "documents",
      card: { name: "Documents", detail: "Drag in, or pick a folder", action: "Add", filled: false },
      reading: { by: "picker", upload: HOST_COMMAND.ingestDocuments },
      backend: { kind: "document", sourceId: "documents-YYYYMMDD-HHMMSS", sourceType: "document" },
      kindAliases: ["documents"],
    },
  ];
  if (!linux) return sources;
  return [
    ...sources,
    {
      id: "chats",
      card: {
        name: "Chats",
        detail: "WhatsApp, Telegram or a Mac's Messages · pick the exported files",
        action: "Add",
        filled: false,
      },
      reading: { by: "exports", inspect: HOST_COMMAND.inspectChatExports, ingest: HOST_COMMAND.ingestChatExports },
      // The host names each batch by its format; a picked chat.db is stored as Messages
      // ("imessage") and so counted and removed with the Messages card.
      backend: { kind: "whatsapp", sourceId: "chats", sourceType: "whatsapp" },
      kindAliases: ["telegram"],
    },
  ];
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
