// Values that host commands answer with.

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
