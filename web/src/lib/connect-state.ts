// The connect page's state without the DOM: the card-state map and its counts, what the
// backend's source breakdown connects, status answers, and the failure texts.
import { WORDS } from "./platform-words";
import { sourceOfKind } from "./sources";

/** State of one source: missing from the map means idle. */
export type CardState = "idle" | "connecting" | "connected";

/** Source id → state. Besides the card ids it may hold "mail", which has no card. */
export type CardStates = Readonly<Record<string, CardState>>;

/**
 * Source ids that the backend's status body shows as holding items: every
 * `raw_source_breakdown` entry with a known kind and an `item_count` above 0 (a missing or
 * non-numeric count is 0). Anything malformed connects nothing.
 */
export function connectedFromBreakdown(body: unknown): string[] {
  if (typeof body !== "object" || body === null) return [];
  const breakdown = (body as { raw_source_breakdown?: unknown }).raw_source_breakdown;
  if (!Array.isArray(breakdown)) return [];
  const found: string[] = [];
  for (const entry of breakdown) {
    if (typeof entry !== "object" || entry === null) continue;
    const { kind, item_count: count } = entry as { kind?: unknown; item_count?: unknown };
    if (typeof kind !== "string" || typeof count !== "number" || !(count > 0)) continue;
    const id = sourceOfKind(kind)?.id;
    if (id !== undefined && !found.includes(id)) found.push(id);
  }
  return found;
}

/** `states` with `ids` connected, except where the map already holds a state of its own. */
export function mergePreloaded(states: CardStates, ids: readonly string[]): CardStates {
  if (ids.length === 0) return states;
  const preloaded: Record<string, CardState> = {};
  for (const id of ids) preloaded[id] = "connected";
  return { ...preloaded, ...states };
}

/** The state of `id` (idle when the map has none). */
export function cardState(states: CardStates, id: string): CardState {
  return Object.hasOwn(states, id) ? states[id]! : "idle";
}

/** How many sources are connected, counting those without a card. */
export function connectedCount(states: CardStates): number {
  return Object.values(states).filter((state) => state === "connected").length;
}

/** The footer line for `count` connected sources. */
export function footerText(count: number): string {
  return count > 0 ? `${count} connected.` : "Connect at least one to continue.";
}

/** The toast line for a source the host did not find. */
export function unavailableText(cardId: string): string {
  return `${cardId} unavailable on ${WORDS.thisComputer}`;
}

/**
 * A failure as one line: a text unchanged, an Error's message, any other value (a host
 * `CommandError` among them) as its JSON text.
 */
export function failureText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    const json = JSON.stringify(reason);
    if (json !== undefined) return json;
  } catch {
    // Cycles and BigInts have no JSON text.
  }
  return String(reason);
}

const PERMISSION_TEXT = /permission[_ ]denied/i;

/** True when a failure means the host lacks Full Disk Access rather than something else going wrong. */
export function isPermissionFailure(reason: unknown): boolean {
  if (typeof reason === "object" && reason !== null && (reason as { kind?: unknown }).kind === "permission_denied") {
    return true;
  }
  const text = failureText(reason);
  return PERMISSION_TEXT.test(text) || text.toLowerCase().includes("full disk access");
}

/** A status command's answer as the page reads it. */
export interface AdapterStatus {
  readonly canRead: boolean;
  readonly error: string | null;
}

/** Reads `can_read` and `error` from a `SourceStatus` answer; anything else reads as unreadable. */
export function adapterStatus(answer: unknown): AdapterStatus {
  if (typeof answer !== "object" || answer === null) return { canRead: false, error: null };
  const { can_read: canRead, error } = answer as { can_read?: unknown; error?: unknown };
  return { canRead: canRead === true, error: typeof error === "string" ? error : null };
}

/** True when the status asks for the permission overlay (tested before "not_found"). */
export function needsPermission(status: AdapterStatus): boolean {
  return status.error === "permission_denied" || !status.canRead;
}

/** True when the status shows that access has been granted. */
export function isGrant(status: AdapterStatus): boolean {
  return status.canRead && status.error === null;
}

/** The curate page of a new run, both values percent-encoded. */
export function curateUrl(jobId: string, userId: string): string {
  return `/curate?job=${encodeQueryValue(jobId)}&user=${encodeQueryValue(userId)}`;
}

// encodeURIComponent throws on a lone surrogate, which a JSON answer can carry; it becomes U+FFFD.
function encodeQueryValue(text: string): string {
  try {
    return encodeURIComponent(text);
  } catch {
    let wellFormed = "";
    for (const char of text) {
      const unit = char.charCodeAt(0);
      wellFormed += char.length === 1 && unit >= 0xd800 && unit <= 0xdfff ? "\uFFFD" : char;
    }
    return encodeURIComponent(wellFormed);
  }
}

/** The toast line when a run could not start. */
export function runStartFailureText(message: string): string {
  return `Couldn't start: ${message}. Is the backend running?`;
}
