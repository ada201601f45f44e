// The kept conversation as the chat page shows it again: the stored messages, read from the
// backend's answer, with a line wherever a newer model took over.
import { chatHistoryUrl, userStatusUrl } from "./backend-paths";
import type { DisplayedEntry } from "./chat-display";

type FetchFn = (input: string, init: RequestInit) => Promise<Response>;

/** One stored message; `jobId` names the run whose model it was sent to or came from. */
export interface StoredMessage {
  readonly id: string;
  readonly role: "user" | "assistant";
  readonly text: string;
  readonly jobId: string;
  /** When that model's run finished; null when unknown. */
  readonly modelTrainedAt: string | null;
  /** A reply whose stream ended before the model finished it. */
  readonly cut: boolean;
}

/** The user's current model: its run and when it finished. */
export interface LatestModel {
  readonly jobId: string;
  readonly trainedAt: string | null;
}

/** What the chat page shows of the past. */
export interface ChatHistory {
  readonly messages: readonly StoredMessage[];
  readonly latest: LatestModel | null;
}

/** The line that marks where a newer model took over. */
export interface MarkerEntry {
  readonly id: string;
  readonly role: "marker";
  readonly text: string;
}

/** A row of the chat list: a bubble or a marker line. */
export type ChatListEntry = DisplayedEntry | MarkerEntry;

/** Shown at the end of a reply that was cut off. */
export const CUT_SUFFIX = " …";

/** The stored messages of a history answer; entries without a role or text are left out. */
export function readHistory(body: unknown): StoredMessage[] {
  const list = typeof body === "object" && body !== null ? (body as { messages?: unknown }).messages : undefined;
  if (!Array.isArray(list)) return [];
  const out: StoredMessage[] = [];
  for (const entry of list) {
    if (typeof entry !== "object" || entry === null) continue;
    const { id, role, text, job_id: jobId, model_trained_at: trainedAt, cut } = entry as Record<string, unknown>;
    if ((role !== "user" && role !== "assistant") || typeof text !== "string") continue;
    out.push({
      id: `stored-${String(id)}`,
      role,
      text,
      jobId: typeof jobId === "string" ? jobId : "",
      modelTrainedAt: typeof trainedAt === "string" ? trainedAt : null,
      cut: cut === true,
    });
  }
  return out;
}

/** The model of a status answer: its latest run when that one completed, else null. */
export function readLatestModel(status: unknown): LatestModel | null {
  const run = typeof status === "object" && status !== null ? (status as { latest_run?: unknown }).latest_run : undefined;
  if (typeof run !== "object" || run === null) return null;
  const { job_id: jobId, state, finished_at: finishedAt } = run as Record<string, unknown>;
  if (state !== "completed" || typeof jobId !== "string") return null;
  return { jobId, trainedAt: typeof finishedAt === "string" ? finishedAt : null };
}

/** "a new model took over · Jan 3, 2027"; without the date when `at` is missing or unreadable. */
export function takeoverText(at: string | null, timeZone?: string): string {
  const time = at === null ? NaN : Date.parse(at);
  if (Number.isNaN(time)) return "a new model took over";
  const date = new Date(time).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric", timeZone });
  return `a new model took over · ${date}`;
}

/**
 * The rows for the past conversation: each stored message as a bubble (a cut reply ends in
 * CUT_SUFFIX), a marker before the first message of each model after the first, and one at
 * the end when the current model has not been talked to yet.
 */
export function historyEntries(history: ChatHistory, timeZone?: string): ChatListEntry[] {
  const rows: ChatListEntry[] = [];
  let previous: string | null = null;
  for (const message of history.messages) {
    if (previous !== null && message.jobId !== previous) {
      rows.push({ id: `marker-${message.id}`, role: "marker", text: takeoverText(message.modelTrainedAt, timeZone) });
    }
    previous = message.jobId;
    rows.push({
      id: message.id,
      role: message.role === "user" ? "user" : "model",
      text: message.cut ? message.text + CUT_SUFFIX : message.text,
      streaming: false,
    });
  }
  const latest = history.latest;
  if (previous !== null && latest !== null && latest.jobId !== previous) {
    rows.push({ id: `marker-${latest.jobId}`, role: "marker", text: takeoverText(latest.trainedAt, timeZone) });
  }
  return rows;
}

/** The conversation and the current model of `userId`; rejects with "HTTP {status}" on a non-OK answer. */
export async function loadHistory(fetchFn: FetchFn, userId: string, signal?: AbortSignal): Promise<ChatHistory> {
  const [history, status] = await Promise.all([fetchFn(chatHistoryUrl(userId), { signal }), fetchFn(userStatusUrl(userId), { signal })]);
  if (!history.ok) throw new Error(`HTTP ${history.status}`);
  const messages = readHistory(await history.json());
  const latest = status.ok ? readLatestModel(await status.json()) : null;
  return { messages, latest };
}
