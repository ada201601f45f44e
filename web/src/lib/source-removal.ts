// Removing what the user connected: the stored counts per card from the status breakdown,
// the question asked first, and the delete requests for one source or for everything.
import { sourceDeleteUrl, userDeleteUrl } from "./backend-paths";
import { LOCAL_USER_ID_KEY } from "./local-identity";
import { sourceOfKind } from "./sources";

type FetchFn = (input: string, init: RequestInit) => Promise<Response>;

/** What the backend stores for one card: its item count and the kinds it is stored under. */
export interface StoredSource {
  readonly count: number;
  readonly kinds: readonly string[];
}

/** Card id → what is stored for it; cards without items are absent. */
export type StoredSources = Readonly<Record<string, StoredSource>>;

/** Reads the status body's `raw_source_breakdown` per card; anything malformed counts nothing. */
export function storedSourcesFromBreakdown(body: unknown): StoredSources {
  if (typeof body !== "object" || body === null) return {};
  const breakdown = (body as { raw_source_breakdown?: unknown }).raw_source_breakdown;
  if (!Array.isArray(breakdown)) return {};
  const sources: Record<string, StoredSource> = {};
  for (const entry of breakdown) {
    if (typeof entry !== "object" || entry === null) continue;
    const { kind, item_count: count } = entry as { kind?: unknown; item_count?: unknown };
    if (typeof kind !== "string" || typeof count !== "number" || !Number.isFinite(count) || !(count > 0)) continue;
    // Only a source with a card can be removed: mail is counted but never shown.
    const source = sourceOfKind(kind);
    if (source === undefined || source.card === null) continue;
    const card = source.id;
    const known = sources[card];
    sources[card] = known
      ? { count: known.count + count, kinds: known.kinds.includes(kind) ? known.kinds : [...known.kinds, kind] }
      : { count, kinds: [kind] };
  }
  return sources;
}

/** "1 item stored", "1,204 items stored". */
export function storedCountText(count: number): string {
  return `${count.toLocaleString("en-US")} ${count === 1 ? "item" : "items"} stored`;
}

/** The question asked before removing a card's source. */
export function removeQuestion(name: string, count: number): string {
  return (
    `Remove ${name}? The ${count === 1 ? "item" : `${count.toLocaleString("en-US")} items`} stored from ${name} ` +
    "will be deleted now, and your model will retrain on what remains."
  );
}

/** The question asked before deleting everything. */
export const DELETE_EVERYTHING_QUESTION =
  "Delete everything? Your sources, runs, model and its audit log will be deleted now. This cannot be undone.";

/** What removing a source did: the run that retrains on what remains, if one started. */
export interface SourceRemoval {
  readonly items: number;
  readonly jobId: string | null;
}

async function failure(response: Response): Promise<Error> {
  let detail = "";
  try {
    const body = (await response.json()) as { error?: unknown };
    if (typeof body.error === "string") detail = `: ${body.error}`;
  } catch {
    // No JSON: the status alone.
  }
  return new Error(`HTTP ${response.status}${detail}`);
}

/**
 * Deletes every kind of a card's source, one after the other. A kind already gone (404)
 * counts as removed. The answer carries the last run started to retrain.
 */
export async function removeSource(
  fetchFn: FetchFn,
  userId: string,
  kinds: readonly string[],
  signal?: AbortSignal,
): Promise<SourceRemoval> {
  let items = 0;
  let jobId: string | null = null;
  for (const kind of kinds) {
    const response = await fetchFn(sourceDeleteUrl(userId, kind), { method: "DELETE", signal });
    if (response.status === 404) continue;
    if (!response.ok) throw await failure(response);
    const body = (await response.json()) as { removed?: { items?: unknown }; job_id?: unknown };
    if (typeof body.removed?.items === "number") items += body.removed.items;
    if (typeof body.job_id === "string" && body.job_id !== "") jobId = body.job_id;
  }
  return { items, jobId };
}

/** Deletes everything of the user; nothing stored (404) is as good as deleted. */
export async function deleteEverything(fetchFn: FetchFn, userId: string, signal?: AbortSignal): Promise<void> {
  const response = await fetchFn(userDeleteUrl(userId), { method: "DELETE", signal });
  if (!response.ok && response.status !== 404) throw await failure(response);
}

/** Forgets the local user id, so that the next page makes a new one. */
export function forgetLocalIdentity(storage: Pick<Storage, "removeItem"> | null): void {
  try {
    storage?.removeItem(LOCAL_USER_ID_KEY);
  } catch {
    // Storage refused: nothing was stored there either.
  }
}

/** The line shown after a removal: the source gone, and the retrain when one started. */
export function removedText(name: string, jobId: string | null): string {
  return jobId === null ? `${name} removed.` : `${name} removed. Your model is retraining on what remains.`;
}
