// The host commands that the pages call: their names and the values they answer with.

/** Names of the host commands the pages call. */
export const HOST_COMMAND = {
  imessageStatus: "imessage_status",
  mailStatus: "mail_status",
  notesStatus: "notes_status",
  ingestImessage: "ingest_imessage",
  ingestMail: "ingest_mail",
  ingestNotes: "ingest_notes",
  ingestDocuments: "ingest_documents",
  inspectChatExports: "inspect_chat_exports",
  ingestChatExports: "ingest_chat_exports",
  openFullDiskAccessSettings: "open_full_disk_access_settings",
} as const;

/** A command that answers a `SourceStatus`. */
export type StatusCommand =
  | typeof HOST_COMMAND.imessageStatus
  | typeof HOST_COMMAND.mailStatus
  | typeof HOST_COMMAND.notesStatus;

/** A command that reads a whole source for `{ userId, limit? }` and answers an `IngestReport`. */
export type IngestCommand =
  | typeof HOST_COMMAND.ingestImessage
  | typeof HOST_COMMAND.ingestMail
  | typeof HOST_COMMAND.ingestNotes;

/** A command that uploads picked files for `{ userId, paths }` and answers an `IngestReport`. */
export type UploadCommand = typeof HOST_COMMAND.ingestDocuments;

/** A command that reads picked files for `{ paths }` and answers what is in them. */
export type InspectCommand = typeof HOST_COMMAND.inspectChatExports;

/** A command that reads picked exports for `{ userId, paths, me }` and answers an `IngestReport`. */
export type ExportsCommand = typeof HOST_COMMAND.ingestChatExports;

/** The shell's file-open dialog, which the bridge carries like a command. */
export const OPEN_DIALOG_COMMAND = "plugin:dialog|open";

/** Answer of the three status commands. */
export interface SourceStatus {
  readonly chat_db_exists: boolean;
  readonly can_read: boolean;
  readonly message_count: number;
  readonly error: string | null;
}

/** Formats `inspect_chat_exports` recognises. */
export type ChatExportFormat = "whatsapp" | "telegram" | "imessage";

/** One sender of a chat and how many of its messages they wrote. */
export interface ChatParticipant {
  readonly name: string;
  readonly messages: number;
}

/** One chat found in an export. */
export interface ExportedChat {
  readonly name: string;
  readonly messages: number;
  /** Senders, most messages first; for a chat.db the user is not among them. */
  readonly participants: readonly ChatParticipant[];
  /** The user's own messages where the file marks them (chat.db), else null. */
  readonly user_messages: number | null;
}

/** What `inspect_chat_exports` found in one picked file. */
export interface InspectedExport {
  readonly path: string;
  readonly format: ChatExportFormat | null;
  readonly chats: readonly ExportedChat[];
  /** One line, file name first, when the file is none of the formats or could not be read. */
  readonly error: string | null;
}

/** Answer of `inspect_chat_exports`: one entry per path, in the order given. */
export interface InspectedExports {
  readonly files: readonly InspectedExport[];
}

/** Answer of the ingest commands. */
export interface IngestReport {
  readonly source: string;
  readonly source_id: string;
  readonly items_ingested: number;
}

/** Kinds of a host command's error value. */
export type CommandErrorKind = "not_found" | "permission_denied" | "read_error" | "http_error" | "internal";

/** Error value of the ingest commands; `message` is absent for the first two kinds. */
export interface CommandError {
  readonly kind: CommandErrorKind;
  readonly message?: string;
}

const ERROR_KINDS: ReadonlySet<string> = new Set<CommandErrorKind>([
  "not_found",
  "permission_denied",
  "read_error",
  "http_error",
  "internal",
]);

/** True for a `CommandError` object. */
export function isCommandError(value: unknown): value is CommandError {
  if (typeof value !== "object" || value === null) return false;
  const { kind, message } = value as { kind?: unknown; message?: unknown };
  return typeof kind === "string" && ERROR_KINDS.has(kind) && (message === undefined || typeof message === "string");
}

/**
 * One line describing a rejection of a host call: a `CommandError`'s message (or its kind
 * when it has none), a text as it is, an Error's message, or "Something went wrong".
 */
export function hostErrorText(reason: unknown): string {
  if (isCommandError(reason)) return reason.message ? reason.message : reason.kind;
  if (typeof reason === "string" && reason !== "") return reason;
  if (reason instanceof Error && reason.message !== "") return reason.message;
  return "Something went wrong";
}
