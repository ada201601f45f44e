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

/** The shell's file-open dialog, which the bridge carries like a command. */
export const OPEN_DIALOG_COMMAND = "plugin:dialog|open";

/** Answer of the three status commands. */
export interface SourceStatus {
  readonly chat_db_exists: boolean;
  readonly can_read: boolean;
  readonly message_count: number;
  readonly error: string | null;
}

/** Answer of the four ingest commands. */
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
