// Wrappers of the host commands. Loaded on first use through loadHostBridge() in
// host-modules.ts so that pages that never call the host never fetch this module.
import { hostInvoker, isInHost, NOT_IN_HOST } from "./host";
import type { IngestReport, SourceStatus } from "./host-types";

function call<T>(command: string, args?: Readonly<Record<string, unknown>>): Promise<T> {
  const bridge = hostInvoker();
  if (bridge === null) return Promise.reject(new Error(NOT_IN_HOST));
  try {
    return (args === undefined ? bridge.invoke(command) : bridge.invoke(command, args)) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// The pages never pass a limit; without one the key is left out rather than sent as null.
function ingestArgs(userId: string, limit: number | undefined): Record<string, unknown> {
  return limit === undefined ? { userId } : { userId, limit };
}

/** Status of the Messages database. */
export function imessageStatus(): Promise<SourceStatus> {
  return call("imessage_status");
}

/** Reads and delivers Messages for `userId`. */
export function ingestIMessage(userId: string, limit?: number): Promise<IngestReport> {
  return call("ingest_imessage", ingestArgs(userId, limit));
}

/** Status of the Mail store. */
export function mailStatus(): Promise<SourceStatus> {
  return call("mail_status");
}

/** Reads and delivers sent Mail for `userId`. */
export function ingestMail(userId: string, limit?: number): Promise<IngestReport> {
  return call("ingest_mail", ingestArgs(userId, limit));
}

/** Status of the note files. */
export function notesStatus(): Promise<SourceStatus> {
  return call("notes_status");
}

/** Reads and delivers note files for `userId`. */
export function ingestNotes(userId: string, limit?: number): Promise<IngestReport> {
  return call("ingest_notes", ingestArgs(userId, limit));
}

/** Uploads the picked documents at `paths` for `userId`. */
export function ingestDocuments(userId: string, paths: readonly string[]): Promise<IngestReport> {
  return call("ingest_documents", { userId, paths });
}

/** Opens the system's Full Disk Access settings; outside the host it does nothing and succeeds. */
export async function openFullDiskAccessSettings(): Promise<void> {
  if (!isInHost() || hostInvoker() === null) return;
  await call("open_full_disk_access_settings");
}
