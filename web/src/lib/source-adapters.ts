// The host-backed adapters of the connect page's sources and the document picker, each
// loading its host module only when first called.
import { sourceAdapter, type SourceAdapter } from "./connect-flow";
import type { BackendKind } from "./connect-sources";
import { loadDocumentPicker, loadHostBridge } from "./host-modules";

/** The adapter of a backend kind: its status and ingest commands through the host bridge. */
export function hostSourceAdapter(kind: BackendKind): SourceAdapter {
  switch (kind) {
    case "imessage":
      return sourceAdapter({
        status: async () => (await loadHostBridge()).imessageStatus(),
        ingest: async (userId) => (await loadHostBridge()).ingestIMessage(userId),
      });
    case "text":
      return sourceAdapter({
        status: async () => (await loadHostBridge()).notesStatus(),
        ingest: async (userId) => (await loadHostBridge()).ingestNotes(userId),
      });
    case "email_mbox":
      return sourceAdapter({
        status: async () => (await loadHostBridge()).mailStatus(),
        ingest: async (userId) => (await loadHostBridge()).ingestMail(userId),
      });
  }
}

/** Shows the document picker: the picked paths, or null when the user cancelled. */
export async function pickDocumentPaths(): Promise<readonly string[] | null> {
  const { pickDocuments, pickedPaths } = await loadDocumentPicker();
  const picked = await pickDocuments();
  return picked === null ? null : pickedPaths(picked);
}

/** Uploads picked documents through the host. */
export async function ingestDocumentPaths(userId: string, paths: readonly string[]): Promise<unknown> {
  return (await loadHostBridge()).ingestDocuments(userId, paths);
}

/** Asks the host to open the Full Disk Access settings. */
export async function openFullDiskAccessSettings(): Promise<void> {
  await (await loadHostBridge()).openFullDiskAccessSettings();
}
