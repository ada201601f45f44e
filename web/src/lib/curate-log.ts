// The curate page without the DOM: the source counts from the status answer, the event
// lines and style-profile lines from the run's stream, and their texts.
import { eventData, finiteNumber, groupedNumber, readRunMessage, sourceLabel, type RunEvent } from "./run-events";

/** One source's total on the curate page. */
export interface SourceCount {
  readonly label: string;
  readonly count: number;
}

/** One narrated event: its local time ("09:41", or "" for an unreadable time) and its text. */
export interface EventLine {
  readonly time: string;
  readonly text: string;
}

/** What the curate page shows from the stream. */
export interface CurateLog {
  readonly lines: readonly EventLine[];
  readonly styleProfile: readonly string[];
  readonly complete: boolean;
  /** The one line about the base model (its download, or why there is none); null before any. */
  readonly modelLine: string | null;
}

export const EMPTY_CURATE_LOG: CurateLog = { lines: [], styleProfile: [], complete: false, modelLine: null };

/** The log after one stream message, and whether the stream is to be closed. */
export interface CurateStep {
  readonly log: CurateLog;
  readonly close: boolean;
}

/** Options of the text functions: the locale for digit grouping and the clock for a missing time. */
export interface CurateTextOptions {
  readonly locale?: string;
  readonly now?: () => Date;
}

/**
 * Applies one stream message (its data text) in the curate page's order: "[DONE]" closes,
 * non-JSON and "train"-stage messages are skipped, "job_finished" completes and closes,
 * "model"-stage messages set the base model's line, "curate_completed" sets the style
 * profile and completes, and "ingest" or "curate" messages add a line.
 */
export function reduceCurateMessage(log: CurateLog, data: string, options: CurateTextOptions = {}): CurateStep {
  const message = readRunMessage(data);
  if (message.kind === "done") return { log, close: true };
  if (message.kind === "skip") return { log, close: false };
  const { event } = message;
  if (event.stage === "train") return { log, close: false };
  if (event.event === "job_finished") return { log: { ...log, complete: true }, close: true };
  if (event.stage === "model") {
    const modelLine = baseModelLine(event, options.locale);
    return { log: modelLine === null ? log : { ...log, modelLine }, close: false };
  }
  let next = log;
  const fields = eventData(event);
  if (event.event === "curate_completed" && fields !== null) {
    next = { ...next, styleProfile: styleProfileLines(fields, options.locale), complete: true };
  }
  if (event.stage === "curate" || event.stage === "ingest") {
    const line = { time: timeLabel(event.timestamp, options.now), text: eventLineText(event, options.locale) };
    next = { ...next, lines: [...next.lines, line] };
  }
  return { log: next, close: false };
}

// Bytes in megabytes with one decimal, grouped by locale.
function megabytes(bytes: number, locale?: string): string {
  return new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(bytes / 1e6);
}

/**
 * The base model's line for a "model"-stage event: its download's progress, its arrival, or
 * why there is none (the run goes on with the simpler model); null for other events.
 */
export function baseModelLine(event: RunEvent, locale?: string): string | null {
  const data = eventData(event) ?? {};
  switch (event.event) {
    case "base_model_download": {
      const done = finiteNumber(data.bytes_done);
      const total = finiteNumber(data.bytes_total);
      if (done === null) return "Downloading the base model…";
      if (total === null || total <= 0) return `Downloading the base model · ${megabytes(done, locale)} MB`;
      const percent = Math.min(100, Math.floor((done / total) * 100));
      return `Downloading the base model · ${megabytes(done, locale)} of ${megabytes(total, locale)} MB (${percent}%)`;
    }
    case "base_model_ready":
      return "Base model ready.";
    case "base_model_unavailable": {
      const reason = typeof data.reason === "string" && data.reason !== "" ? data.reason : "it could not be had";
      return `No base model: ${reason}. Training the quick model instead.`;
    }
    default:
      return null;
  }
}

const twoDigits = (value: number) => String(value).padStart(2, "0");

/**
 * The local 24-hour "HH:MM" of a timestamp; the current time when there is none, and ""
 * when it does not read as a date.
 */
export function timeLabel(timestamp: unknown, now: () => Date = () => new Date()): string {
  let date: Date;
  if (timestamp === undefined || timestamp === null) date = now();
  else if (typeof timestamp === "string") date = new Date(timestamp);
  else return "";
  if (Number.isNaN(date.getTime())) return "";
  return `${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`;
}

// {n}: a number grouped by locale, other values as text, a missing one as a dash.
function countText(value: unknown, locale?: string): string {
  if (value === undefined) return "—";
  if (typeof value === "number") return groupedNumber(value, locale);
  return plainText(value);
}

function plainText(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value === "object" && value !== null) {
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

const itemWord = (count: unknown) => (count === 1 ? "item" : "items");

// The source of an event line: the kind's label, or "your data" without a kind.
function eventSource(kind: unknown): string {
  return typeof kind === "string" ? sourceLabel(kind) : "your data";
}

/** The text of an event line, by event name; unknown events read "name · key=value key=value". */
export function eventLineText(event: RunEvent, locale?: string): string {
  const data = eventData(event) ?? {};
  const n = (key: string) => countText(data[key], locale);
  switch (event.event) {
    case "items_pushed_via_native":
      return `Read ${n("items")} ${itemWord(data.items)} from ${eventSource(data.kind)}.`;
    case "ingest_completed":
      return `Read ${n("items")} ${itemWord(data.items)}.`;
    case "source_uploaded": {
      const from = typeof data.filename === "string" && data.filename !== "" ? data.filename : eventSource(data.kind);
      return `Added ${n("items")} ${itemWord(data.items)} from ${from}.`;
    }
    case "curate_started":
      return "Curating your writing.";
    case "dedupe_completed":
      return `Removed ${n("removed")} duplicates.`;
    case "quality_filter":
      return `Filtered ${n("filtered")} short replies.`;
    case "pii_filter":
      return `Excluded ${n("filtered")} items with sensitive info.`;
    case "style_profile_built":
      return "Style profile built.";
    case "curate_completed":
      return `Curate finished — kept ${n("output_completions")} of ${n("input_conversations")} conversations.`;
    default:
      return genericLineText(event);
  }
}

function genericLineText(event: RunEvent): string {
  const name = typeof event.event === "string" ? event.event : "event";
  const pairs = Object.entries(eventData(event) ?? {})
    .filter(([, value]) => typeof value !== "object" || value === null)
    .slice(0, 2)
    .map(([key, value]) => `${key}=${plainText(value)}`);
  return pairs.length > 0 ? `${name} · ${pairs.join(" ")}` : name;
}

/**
 * The style-profile lines of a "curate_completed" event: the strings of
 * `style_profile_summary` when it is a list, else lines built from the counts.
 */
export function styleProfileLines(data: Readonly<Record<string, unknown>>, locale?: string): string[] {
  const summary = data.style_profile_summary;
  if (Array.isArray(summary)) return summary.filter((line): line is string => typeof line === "string");
  const lines: string[] = [];
  const number = (key: string) => finiteNumber(data[key]);
  const grouped = (value: number) => groupedNumber(value, locale);
  const read = number("input_conversations");
  if (read !== null) lines.push(`Read ${grouped(read)} conversations from your writing.`);
  const kept = number("output_completions");
  if (kept !== null) lines.push(`Kept ${grouped(kept)} examples that look like you on a good day.`);
  const short = number("dropped_short");
  if (short !== null && short > 0) lines.push(`Dropped ${grouped(short)} replies too short to teach from.`);
  const duplicates = number("dropped_duplicate");
  if (duplicates !== null && duplicates > 0) lines.push(`Removed ${grouped(duplicates)} near-duplicates.`);
  const redacted = number("redacted_severe");
  if (redacted !== null && redacted > 0) lines.push(`Redacted ${grouped(redacted)} items with sensitive content.`);
  return lines;
}

/**
 * The per-source totals of a status answer's `raw_source_breakdown`: labelled, summed per
 * label, without empty labels, largest first (ties keep their first-seen order). Null for an
 * answer without a breakdown list, which leaves the shown counts as they are.
 */
export function sourceCounts(body: unknown): SourceCount[] | null {
  if (typeof body !== "object" || body === null) return null;
  const breakdown = (body as { raw_source_breakdown?: unknown }).raw_source_breakdown;
  if (!Array.isArray(breakdown)) return null;
  const sums = new Map<string, number>();
  for (const entry of breakdown) {
    if (typeof entry !== "object" || entry === null) continue;
    const { kind, item_count: count } = entry as { kind?: unknown; item_count?: unknown };
    const name = typeof kind === "string" ? kind : "";
    const label = name === "" ? "Other" : sourceLabel(name);
    sums.set(label, (sums.get(label) ?? 0) + (finiteNumber(count) ?? 0));
  }
  // Array.prototype.sort is stable, so equal sums keep the order the labels were first seen in.
  return [...sums]
    .filter(([, count]) => count !== 0)
    .map(([label, count]) => ({ label, count }))
    .sort((a, b) => b.count - a.count);
}

/** The right-hand note of the "Your writing" box: "counting…" or "{total} items". */
export function countsSummary(counts: readonly SourceCount[], locale?: string): string {
  if (counts.length === 0) return "counting…";
  return `${groupedNumber(counts.reduce((sum, { count }) => sum + count, 0), locale)} items`;
}

/** The train page of a run, both values percent-encoded. */
export function trainUrl(jobId: string, userId: string): string {
  return `/train?job=${encodeURIComponent(jobId)}&user=${encodeURIComponent(userId)}`;
}
