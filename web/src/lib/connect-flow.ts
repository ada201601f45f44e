// What the connect page does when a card is pressed and when "Continue" starts a run,
// written against a small host interface so that every branch can be driven without a page.
// The page reaches the host only through here: the table in sources.ts names each source's
// commands, and windowSourceHost sends them through the lazily loaded host bridge.
import { jsonRequest, runsUrl } from "./backend-paths";
import {
  adapterStatus,
  failureText,
  isPermissionFailure,
  needsPermission,
  unavailableText,
  type AdapterStatus,
  type CardState,
} from "./connect-state";
import { exportMessages, meQuestion, sortExports, inspectedFiles, type MeQuestion } from "./chat-exports";
import { readByCommands, sourceById, type CommandSource, type ExportsSource, type PickerSource } from "./sources";

/** What connecting a source needs of the host. */
export interface SourceHost {
  /** The source's status command, read as { canRead, error }. */
  status(source: CommandSource): Promise<AdapterStatus>;
  /** The source's ingest command for `userId` (its report is not read). */
  ingest(source: CommandSource, userId: string): Promise<unknown>;
  /** Shows the file picker, for folders with `folders`: the picked paths, or null when cancelled. */
  pickDocuments(folders: boolean): Promise<readonly string[] | null>;
  /** The source's upload command for the picked `paths`. */
  upload(source: PickerSource, userId: string, paths: readonly string[]): Promise<unknown>;
  /** Shows the file picker for chat exports: the picked paths, or null when cancelled. */
  pickExports(): Promise<readonly string[] | null>;
  /** The source's inspect command for the picked `paths`. */
  inspect(source: ExportsSource, paths: readonly string[]): Promise<unknown>;
  /** The source's ingest command for the picked `paths`, `me` being the user's sender name. */
  ingestExports(source: ExportsSource, userId: string, paths: readonly string[], me: string): Promise<unknown>;
  /** Asks the host to open the Full Disk Access settings (outside the host: nothing). */
  openFullDiskAccessSettings(): Promise<void>;
}

/**
 * Loads a module on first use and keeps it; a failed load is forgotten so that the next call
 * tries again.
 */
export function onFirstUse<T>(load: () => Promise<T>): () => Promise<T> {
  let loading: Promise<T> | undefined;
  return () => {
    loading ??= load().catch((error: unknown) => {
      loading = undefined;
      throw error;
    });
    return loading;
  };
}

/**
 * The host as the window offers it. The bridge and the picker are separate scripts, fetched
 * the first time a call needs them, so that pages that never call the host never load them.
 */
export function windowSourceHost(): SourceHost {
  const bridge = onFirstUse(() => import("./host-bridge"));
  const picker = onFirstUse(() => import("./document-picker"));
  return {
    status: async (source) => adapterStatus(await (await bridge()).sourceStatus(source.reading.status)),
    ingest: async (source, userId) => (await bridge()).ingestSource(source.reading.ingest, userId),
    pickDocuments: async (folders) => {
      const { pickDocuments, pickedPaths } = await picker();
      const picked = await pickDocuments(folders);
      return picked === null ? null : pickedPaths(picked);
    },
    upload: async (source, userId, paths) => (await bridge()).uploadDocuments(source.reading.upload, userId, paths),
    pickExports: async () => {
      const { pickChatExports, pickedPaths } = await picker();
      const picked = await pickChatExports();
      return picked === null ? null : pickedPaths(picked);
    },
    inspect: async (source, paths) => (await bridge()).inspectExports(source.reading.inspect, paths),
    ingestExports: async (source, userId, paths, me) =>
      (await bridge()).ingestExports(source.reading.ingest, userId, paths, me),
    openFullDiskAccessSettings: async () => (await bridge()).openFullDiskAccessSettings(),
  };
}

/** What connecting a card needs from the page. */
export interface ConnectEnv {
  /** Whether the page runs inside the desktop host. */
  readonly inHost: boolean;
  /** The user id, whatever it holds (a pressed button does not wait for it). */
  readonly userId: string;
  readonly host: SourceHost;
  /** False once the page has gone away: later results are dropped. */
  isCurrent(): boolean;
  setCard(cardId: string, state: CardState): void;
  /** Shows a line in the toast; null clears it. */
  showError(text: string | null): void;
  openPermissionOverlay(source: CommandSource): void;
  /** Asks "Which one is you?": the chosen sender, or null when the user cancelled. */
  askWhoIsMe(question: MeQuestion): Promise<string | null>;
  /** Tells what a connect read ("57 messages from 3 chats"); null clears it. */
  showNote(text: string | null): void;
}

/**
 * Where a picker card's paths come from: the dialog for files (the default) or for folders,
 * or files and folders the user dropped on the window.
 */
export type DocumentChoice = { readonly pick: "files" | "folders" } | { readonly dropped: readonly string[] };

const PICK_FILES: DocumentChoice = { pick: "files" };

/** The window event that carries the paths of files and folders dropped on it (`detail.paths`). */
export const HOST_DROP_EVENT = "qnl-host-drop";

/** Id of the card that takes picked and dropped documents. */
export const DROP_CARD_ID = "documents";

/** The paths of the window's drop event (`detail.paths`, strings only); empty for anything else. */
export function droppedPaths(event: Event): string[] {
  const detail: unknown = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== "object" || detail === null) return [];
  const paths = (detail as { paths?: unknown }).paths;
  return Array.isArray(paths) ? paths.filter((path): path is string => typeof path === "string" && path !== "") : [];
}

/** True when a drag carries files (the page then takes the drop instead of the browser). */
export function carriesFiles(transfer: Pick<DataTransfer, "types"> | null): boolean {
  return transfer !== null && Array.from(transfer.types).includes("Files");
}

/**
 * Connects one card: the picker (or the dropped paths) and upload for documents; for the others
 * the status (a missing permission opens the overlay, a missing source is reported) and then the
 * ingest. Outside the host, and for an id the table does not know, the card connects at once.
 */
export async function connectCard(cardId: string, env: ConnectEnv, choice: DocumentChoice = PICK_FILES): Promise<void> {
  env.showError(null);
  env.setCard(cardId, "connecting");
  const source = sourceById(cardId);
  if (!env.inHost || source === undefined) {
    env.setCard(cardId, "connected");
    return;
  }
  if (readByCommands(source)) await connectByCommands(source, env);
  else if (source.reading.by === "exports") await connectByExports(source as ExportsSource, env);
  else await connectByPicker(source as PickerSource, env, choice);
}

async function connectByCommands(source: CommandSource, env: ConnectEnv): Promise<void> {
  const cardId = source.id;
  try {
    const status = await env.host.status(source);
    if (!env.isCurrent()) return;
    // Permission first: without it macOS hides the file itself, which reads as not found.
    if (needsPermission(status)) {
      env.setCard(cardId, "idle");
      env.openPermissionOverlay(source);
      return;
    }
    if (status.error === "not_found") {
      env.showError(unavailableText(cardId));
      env.setCard(cardId, "idle");
      return;
    }
    await env.host.ingest(source, env.userId);
    if (!env.isCurrent()) return;
    env.setCard(cardId, "connected");
  } catch (reason) {
    if (!env.isCurrent()) return;
    env.setCard(cardId, "idle");
    if (isPermissionFailure(reason)) env.openPermissionOverlay(source);
    else env.showError(failureText(reason));
  }
}

async function connectByPicker(source: PickerSource, env: ConnectEnv, choice: DocumentChoice): Promise<void> {
  const cardId = source.id;
  try {
    const paths = "dropped" in choice ? choice.dropped : await env.host.pickDocuments(choice.pick === "folders");
    if (!env.isCurrent()) return;
    if (paths === null || paths.length === 0) {
      env.setCard(cardId, "idle");
      return;
    }
    await env.host.upload(source, env.userId, paths);
    if (!env.isCurrent()) return;
    env.setCard(cardId, "connected");
  } catch (reason) {
    if (!env.isCurrent()) return;
    env.showError(failureText(reason));
    env.setCard(cardId, "idle");
  }
}

/**
 * Picked exports: what each file holds first (a file that is none of the formats is named in
 * the toast and left out), then "Which one is you?" when a chat does not say, then one ingest.
 */
async function connectByExports(source: ExportsSource, env: ConnectEnv): Promise<void> {
  const cardId = source.id;
  try {
    const paths = await env.host.pickExports();
    if (!env.isCurrent()) return;
    if (paths === null || paths.length === 0) {
      env.setCard(cardId, "idle");
      return;
    }
    const { readable, problems } = sortExports(inspectedFiles(await env.host.inspect(source, paths)));
    if (!env.isCurrent()) return;
    if (problems.length > 0) env.showError(problems.join("\n"));
    if (readable.length === 0) {
      env.setCard(cardId, "idle");
      return;
    }
    const question = meQuestion(readable);
    let me = "";
    if (question !== null) {
      const answer = await env.askWhoIsMe(question);
      if (!env.isCurrent()) return;
      if (answer === null) {
        env.setCard(cardId, "idle");
        return;
      }
      me = answer;
    }
    await env.host.ingestExports(
      source,
      env.userId,
      readable.map((file) => file.path),
      me,
    );
    if (!env.isCurrent()) return;
    const chats = readable.reduce((sum, file) => sum + file.chats.length, 0);
    env.showNote(`${chatsReadText(exportMessages(readable), chats)}`);
    env.setCard(cardId, "connected");
  } catch (reason) {
    if (!env.isCurrent()) return;
    env.showError(failureText(reason));
    env.setCard(cardId, "idle");
  }
}

/** "57 messages from 3 chats read." */
export function chatsReadText(messages: number, chats: number): string {
  const count = (n: number, one: string, many: string) => `${n.toLocaleString("en-US")} ${n === 1 ? one : many}`;
  return `${count(messages, "message", "messages")} from ${count(chats, "chat", "chats")} read.`;
}

/** The body that starts a run from the connect page. */
export const RUN_REQUEST_BODY = { skip_eval: true, skip_deploy: false } as const;

/**
 * Starts a run for `userId` and answers its job id. Fails with "HTTP {status}: {body}" on a
 * non-OK answer, and with a plain message when the answer carries no job id.
 */
export async function startRun(
  fetchFn: (input: string, init: RequestInit) => Promise<Response>,
  userId: string,
  signal?: AbortSignal,
): Promise<string> {
  const response = await fetchFn(runsUrl(userId), { ...jsonRequest(RUN_REQUEST_BODY), signal });
  if (!response.ok) throw new Error(`HTTP ${response.status}: ${await response.text()}`);
  return runJobId(await response.json());
}

/** The `job_id` of a started run's answer (a number becomes its text); throws when it has none. */
export function runJobId(body: unknown): string {
  const jobId = typeof body === "object" && body !== null ? (body as { job_id?: unknown }).job_id : undefined;
  if (typeof jobId === "number" && Number.isFinite(jobId)) return String(jobId);
  // Going on without an id would open the curate page of no run.
  if (typeof jobId !== "string" || jobId === "") throw new Error("the answer has no job_id");
  return jobId;
}
