// What the Chats card makes of `inspect_chat_exports`' answer: the files it can read, a line
// for each it cannot, and the senders to ask "Which one is you?" about.
import type { InspectedExport, InspectedExports } from "./host-commands";

/** One sender offered as the user: their messages across the picked chats. */
export interface MeCandidate {
  readonly name: string;
  readonly messages: number;
  /** Chats of the picked files that this name wrote in. */
  readonly chats: number;
}

/** The question's choices and the one chosen before the user says. */
export interface MeQuestion {
  /** Most messages first; ties by name. */
  readonly candidates: readonly MeCandidate[];
  /** The one sender present in every picked chat who is not a chat's name, else null. */
  readonly preselected: string | null;
  /** Chats whose senders were counted (WhatsApp and Telegram). */
  readonly chats: number;
}

/** The files read as exports, and one line for every other file. */
export interface SortedExports {
  readonly readable: readonly InspectedExport[];
  readonly problems: readonly string[];
}

/** The entries of a well-formed answer; anything else reads as no file. */
export function inspectedFiles(answer: unknown): readonly InspectedExport[] {
  if (typeof answer !== "object" || answer === null) return [];
  const files = (answer as Partial<InspectedExports>).files;
  return Array.isArray(files) ? files : [];
}

/** Files with a format and no error are readable; each other file gives its line (file name first). */
export function sortExports(files: readonly InspectedExport[]): SortedExports {
  const readable: InspectedExport[] = [];
  const problems: string[] = [];
  for (const file of files) {
    if (file.format !== null && file.error === null) readable.push(file);
    else problems.push(file.error ?? `${baseName(file.path)}: not a chat export`);
  }
  return { readable, problems };
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/**
 * The senders of the WhatsApp and Telegram chats in `files` (a chat.db marks the user itself,
 * so its senders are never the user). Null when no such chat was picked.
 */
export function meQuestion(files: readonly InspectedExport[]): MeQuestion | null {
  const totals = new Map<string, { messages: number; chats: number }>();
  let chats = 0;
  for (const file of files) {
    if (file.format !== "whatsapp" && file.format !== "telegram") continue;
    for (const chat of file.chats) {
      chats += 1;
      for (const { name, messages } of chat.participants) {
        const total = totals.get(name) ?? { messages: 0, chats: 0 };
        totals.set(name, { messages: total.messages + messages, chats: total.chats + 1 });
      }
    }
  }
  if (chats === 0 || totals.size === 0) return null;
  const candidates = [...totals]
    .map(([name, total]) => ({ name, ...total }))
    .sort((a, b) => b.messages - a.messages || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  // The user writes in every chat they exported; a one-to-one chat is named after the other
  // person, so that name is not the user. Only a single name left is chosen for them.
  const chatNames = new Set(
    files.filter((file) => file.format === "whatsapp" || file.format === "telegram").flatMap((file) => file.chats.map((chat) => chat.name)),
  );
  const inEvery = candidates.filter((candidate) => candidate.chats === chats && !chatNames.has(candidate.name));
  const preselected = inEvery.length === 1 ? inEvery[0]!.name : null;
  return { candidates, preselected, chats };
}

/** Messages in the readable files, as the ingest will send them. */
export function exportMessages(files: readonly InspectedExport[]): number {
  return files.reduce((sum, file) => sum + file.chats.reduce((chatSum, chat) => chatSum + chat.messages, 0), 0);
}

/** "1 message", "1,204 messages". */
export function messagesText(count: number): string {
  return `${count.toLocaleString("en-US")} ${count === 1 ? "message" : "messages"}`;
}
