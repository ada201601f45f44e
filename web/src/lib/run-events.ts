// The messages of a run's event stream, as both the curate and the train page read them.
import { SOURCE_ROWS } from "./sources";

/** The data of one stream message that parsed as a JSON object; every field may be absent or of any type. */
export interface RunEvent {
  readonly stage?: unknown;
  readonly event?: unknown;
  readonly status?: unknown;
  readonly timestamp?: unknown;
  readonly data?: unknown;
}

/** One stream message read: the end of the stream, something to skip, or an event. */
export type RunMessage =
  | { readonly kind: "done" }
  | { readonly kind: "skip" }
  | { readonly kind: "event"; readonly event: RunEvent };

/** The data text that ends a stream. */
export const STREAM_DONE = "[DONE]";

/** Reads one message's data: "[DONE]" ends the stream; text that is not a JSON object is skipped. */
export function readRunMessage(data: string): RunMessage {
  if (data === STREAM_DONE) return { kind: "done" };
  let parsed: unknown;
  try {
    parsed = JSON.parse(data);
  } catch {
    return { kind: "skip" };
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return { kind: "skip" };
  return { kind: "event", event: parsed as RunEvent };
}

/** The event's `data` when it is an object (not null, not a list), else null. */
export function eventData(event: RunEvent): Readonly<Record<string, unknown>> | null {
  const { data } = event;
  return typeof data === "object" && data !== null && !Array.isArray(data) ? (data as Record<string, unknown>) : null;
}

/** `value` when it is a finite number, else null. */
export function finiteNumber(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

// Every kind a source's items are stored under, with the source's label (or the kind's own).
const SOURCE_LABELS = new Map<string, string>(
  SOURCE_ROWS.flatMap((row) => [...row.kinds, ...row.kind_aliases].map((kind) => [kind, row.kind_labels?.[kind] ?? row.label] as const)),
);

/** The label of a backend source kind ("imessage" → "Messages"); any other kind is its own label. */
export function sourceLabel(kind: string): string {
  return SOURCE_LABELS.get(kind) ?? kind;
}

/** A count with the locale's digit grouping ("1,200" in English). */
export function groupedNumber(value: number, locale?: string): string {
  return new Intl.NumberFormat(locale).format(value);
}
