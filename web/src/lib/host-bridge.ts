// The one way into the window's command channel: every host command the pages send goes
// through `invokeHost`, which rejects outside the window without calling anything. Loaded on
// first use (see connect-flow.ts) so that pages that never call the host never fetch it.
import {
  HOST_COMMAND,
  type ExportsCommand,
  type IngestCommand,
  type InspectCommand,
  type InspectedExports,
  type IngestReport,
  type SourceStatus,
  type StatusCommand,
  type UploadCommand,
} from "./host-commands";
import { hostInvoker, isInHost, NOT_IN_HOST } from "./host";

/** Sends `command` (with `args` when given) and answers its result; rejects with its error value. */
export function invokeHost<T>(command: string, args?: Readonly<Record<string, unknown>>): Promise<T> {
  const bridge = hostInvoker();
  if (bridge === null) return Promise.reject(new Error(NOT_IN_HOST));
  try {
    return (args === undefined ? bridge.invoke(command) : bridge.invoke(command, args)) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

/** A source's status command (no arguments). */
export function sourceStatus(command: StatusCommand): Promise<SourceStatus> {
  return invokeHost(command);
}

/** A source's ingest command for `userId`; without a `limit` the key is left out rather than sent as null. */
export function ingestSource(command: IngestCommand, userId: string, limit?: number): Promise<IngestReport> {
  return invokeHost(command, limit === undefined ? { userId } : { userId, limit });
}

/** The upload command for the picked documents at `paths` and `userId`. */
export function uploadDocuments(command: UploadCommand, userId: string, paths: readonly string[]): Promise<IngestReport> {
  return invokeHost(command, { userId, paths });
}

/** Opens the system's Full Disk Access settings; outside the host it does nothing and succeeds. */
export async function openFullDiskAccessSettings(): Promise<void> {
  if (!isInHost() || hostInvoker() === null) return;
  await invokeHost(HOST_COMMAND.openFullDiskAccessSettings);
}

/** What the picked chat exports at `paths` hold (formats, chats, senders); nothing is posted. */
export function inspectExports(command: InspectCommand, paths: readonly string[]): Promise<InspectedExports> {
  return invokeHost(command, { paths });
}

/** Reads the picked chat exports and posts them for `userId`; `me` is the sender who is the user. */
export function ingestExports(command: ExportsCommand, userId: string, paths: readonly string[], me: string): Promise<IngestReport> {
  return invokeHost(command, { userId, paths, me });
}
