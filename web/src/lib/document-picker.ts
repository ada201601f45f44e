// The shell's file-open dialog for documents and chat exports, in its own lazily loaded module (see
// connect-flow.ts); the dialog is asked for through the host bridge like a command.
import { OPEN_DIALOG_COMMAND } from "./host-commands";
import { invokeHost } from "./host-bridge";

/** The dialog's answer: null when cancelled, otherwise one absolute path or a list of them. */
export type PickedDocuments = string | readonly string[] | null;

/** Extensions that the "Documents" filter offers. */
export const DOCUMENT_EXTENSIONS: readonly string[] = ["pdf", "docx", "txt", "md"];

/** The dialog's arguments: several documents, or with `folders` several folders (the host takes the documents in them). */
export function pickerOptions(folders: boolean): Record<string, unknown> {
  if (folders) return { title: "Pick a folder", multiple: true, directory: true };
  return fileFilter("Documents", DOCUMENT_EXTENSIONS);
}

function fileFilter(name: string, extensions: readonly string[]): Record<string, unknown> {
  return { multiple: true, filters: [{ name, extensions: [...extensions] }] };
}

/** Shows the dialog (several files, or with `folders` several folders, may be chosen). Rejects outside the host without showing anything. */
export async function pickDocuments(folders = false): Promise<PickedDocuments> {
  return openDialog(pickerOptions(folders));
}

async function openDialog(options: Record<string, unknown>): Promise<PickedDocuments> {
  const answer = await invokeHost<unknown>(OPEN_DIALOG_COMMAND, options);
  if (typeof answer === "string") return answer;
  if (Array.isArray(answer)) return answer.filter((path): path is string => typeof path === "string");
  return null;
}

/** Extensions that the "Chat exports" filter offers; the host tells the formats by content. */
export const CHAT_EXPORT_EXTENSIONS: readonly string[] = ["txt", "zip", "json", "db"];

/** Shows the dialog for chat exports (several files may be chosen). Rejects outside the host. */
export async function pickChatExports(): Promise<PickedDocuments> {
  return openDialog(fileFilter("Chat exports", CHAT_EXPORT_EXTENSIONS));
}

/** The picked paths as a list: empty when cancelled. */
export function pickedPaths(picked: PickedDocuments): string[] {
  if (picked === null) return [];
  return typeof picked === "string" ? [picked] : [...picked];
}
