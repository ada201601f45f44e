import { describe, expect, it } from "vitest";
import {
  countsSummary,
  EMPTY_CURATE_LOG,
  eventLineText,
  reduceCurateMessage,
  sourceCounts,
  styleProfileLines,
  timeLabel,
  trainUrl,
  type CurateLog,
} from "./curate-log";
import type { RunEvent } from "./run-events";

const EN = "en-US";
const noon = () => new Date(2030, 0, 1, 12, 5);

// Feeds messages (objects as their JSON text) through the reducer, as the page does.
function feed(messages: readonly unknown[]): { log: CurateLog; closedAt: number | null } {
  let log = EMPTY_CURATE_LOG;
  let closedAt: number | null = null;
  messages.forEach((message, index) => {
    const step = reduceCurateMessage(log, typeof message === "string" ? message : JSON.stringify(message), { locale: EN, now: noon });
    log = step.log;
    if (step.close && closedAt === null) closedAt = index;
  });
  return { log, closedAt };
}

describe("event line texts", () => {
  const cases: [name: string, event: RunEvent, text: string][] = [
    ["one item from Messages", { event: "items_pushed_via_native", data: { items: 1, kind: "imessage" } }, "Read 1 item from Messages."],
    ["a count sent as text", { event: "items_pushed_via_native", data: { items: "12", kind: "imessage" } }, "Read 12 items from Messages."],
    ["the text \"1\" is not the number 1", { event: "items_pushed_via_native", data: { items: "1", kind: "notes" } }, "Read 1 items from Notes."],
    ["grouped count, mail kind", { event: "items_pushed_via_native", data: { items: 1200, kind: "email_mbox" } }, "Read 1,200 items from Mail."],
    ["missing count and kind", { event: "items_pushed_via_native", data: {} }, "Read — items from your data."],
    ["unknown kind kept", { event: "items_pushed_via_native", data: { items: 2, kind: "signal" } }, "Read 2 items from signal."],
    ["non-string kind", { event: "items_pushed_via_native", data: { items: 2, kind: 7 } }, "Read 2 items from your data."],
    ["ingest completed", { event: "ingest_completed", data: { items: 0, kinds: ["imessage"] } }, "Read 0 items."],
    ["ingest completed without data", { event: "ingest_completed" }, "Read — items."],
    ["upload with a file name", { event: "source_uploaded", data: { items: 1, filename: "plan.md", kind: "document" } }, "Added 1 item from plan.md."],
    ["upload without a file name", { event: "source_uploaded", data: { items: 3, kind: "document" } }, "Added 3 items from Documents."],
    ["curate started", { event: "curate_started" }, "Curating your writing."],
    ["dedupe", { event: "dedupe_completed", data: { removed: 4500 } }, "Removed 4,500 duplicates."],
    ["quality", { event: "quality_filter", data: { filtered: 3 } }, "Filtered 3 short replies."],
    ["pii", { event: "pii_filter", data: { filtered: null } }, "Excluded null items with sensitive info."],
    ["profile built", { event: "style_profile_built", data: { samples: 9 } }, "Style profile built."],
    [
      "curate finished",
      { event: "curate_completed", data: { input_conversations: 1200, output_completions: 800 } },
      "Curate finished — kept 800 of 1,200 conversations.",
    ],
    ["unknown event, two plain pairs", { event: "x", data: { a: 1, b: {}, c: "z", d: 2 } }, "x · a=1 c=z"],
    ["null is a plain value, lists are skipped", { event: "y", data: { l: [1], n: null, t: true } }, "y · n=null t=true"],
    ["unknown event without data", { event: "z" }, "z"],
    ["no event name", { data: { k: "v" } }, "event · k=v"],
  ];
  it.each(cases)("%s", (_name, event, text) => {
    expect(eventLineText(event, EN)).toBe(text);
  });
});

describe("style-profile lines", () => {
  const cases: [name: string, data: Record<string, unknown>, lines: string[]][] = [
    ["the summary's strings, in order", { style_profile_summary: ["a", 3, "b"], input_conversations: 5 }, ["a", "b"]],
    ["an empty summary wins over the counts", { style_profile_summary: [], input_conversations: 5 }, []],
    [
      "counts, grouped, zero drops left out",
      { input_conversations: 1200, output_completions: 800, dropped_short: 0 },
      ["Read 1,200 conversations from your writing.", "Kept 800 examples that look like you on a good day."],
    ],
    [
      "every count",
      { input_conversations: 10, output_completions: 4, dropped_short: 3, dropped_duplicate: 2, redacted_severe: 1 },
      [
        "Read 10 conversations from your writing.",
        "Kept 4 examples that look like you on a good day.",
        "Dropped 3 replies too short to teach from.",
        "Removed 2 near-duplicates.",
        "Redacted 1 items with sensitive content.",
      ],
    ],
    ["counts that are not numbers", { input_conversations: "10", dropped_short: "2", style_profile_summary: "a" }, []],
  ];
  it.each(cases)("%s", (_name, data, lines) => {
    expect(styleProfileLines(data, EN)).toEqual(lines);
  });
});

describe("time labels", () => {
  const local = new Date(2030, 5, 1, 7, 3).toISOString();
  const cases: [name: string, timestamp: unknown, label: string][] = [
    ["a timestamp in local 24-hour time", local, "07:03"],
    ["no timestamp: the current time", undefined, "12:05"],
    ["null timestamp: the current time", null, "12:05"],
    ["unreadable text", "yesterday-ish", ""],
    ["not a text", 42, ""],
  ];
  it.each(cases)("%s", (_name, timestamp, label) => {
    expect(timeLabel(timestamp, noon)).toBe(label);
  });
});

describe("the curate reducer", () => {
  it("applies the rules in order and closes on [DONE]", () => {
    const { log, closedAt } = feed([
      { stage: "ingest", event: "items_pushed_via_native", data: { items: 1, kind: "imessage" } },
      "not json",
      "42",
      { stage: "curate", event: "curate_started" },
      { stage: "train", event: "mlx_step", data: { step: 1 } },
      { stage: "train", event: "x", data: { a: 1 } },
      { stage: "finish", event: "whatever" },
      { event: "no_stage" },
      {
        stage: "curate",
        event: "curate_completed",
        data: { input_conversations: 3, output_completions: 2, style_profile_summary: ["short replies"] },
      },
      "[DONE]",
    ]);
    expect(log.lines.map((line) => line.text)).toEqual([
      "Read 1 item from Messages.",
      "Curating your writing.",
      "Curate finished — kept 2 of 3 conversations.",
    ]);
    expect(log.lines.every((line) => line.time === "12:05")).toBe(true);
    expect(log.styleProfile).toEqual(["short replies"]);
    expect(log.complete).toBe(true);
    expect(closedAt).toBe(9);
  });

  it("completes and closes on job_finished of any stage, without a line", () => {
    const { log, closedAt } = feed([{ stage: "finish", event: "job_finished", status: "failed" }]);
    expect(log).toEqual({ lines: [], styleProfile: [], complete: true, modelLine: null });
    expect(closedAt).toBe(0);
  });

  it("a train-stage message never adds a line, whatever its name", () => {
    const names = ["items_pushed_via_native", "curate_completed", "job_finished", "curate_started", "x"];
    const { log, closedAt } = feed(names.map((event) => ({ stage: "train", event, data: { input_conversations: 1 } })));
    expect(log).toEqual(EMPTY_CURATE_LOG);
    expect(closedAt).toBeNull();
  });

  it("curate_completed without a data object only adds its line", () => {
    const { log } = feed([{ stage: "curate", event: "curate_completed", data: [1] }]);
    expect(log.complete).toBe(false);
    expect(log.lines.map((line) => line.text)).toEqual(["Curate finished — kept — of — conversations."]);
  });

  it("curate_completed of another stage completes without a line", () => {
    const { log } = feed([{ stage: "finish", event: "curate_completed", data: { input_conversations: 2 } }]);
    expect(log).toEqual({ lines: [], styleProfile: ["Read 2 conversations from your writing."], complete: true, modelLine: null });
  });
});

describe("the base model line", () => {
  const model = (event: string, data: unknown) => ({ stage: "model", event, data });
  const cases: [name: string, message: unknown, line: string | null][] = [
    [
      "a download under way",
      model("base_model_download", { model: "m", bytes_done: 45_100_000, bytes_total: 269_060_000 }),
      "Downloading the base model · 45.1 of 269.1 MB (16%)",
    ],
    ["a download of unknown size", model("base_model_download", { bytes_done: 2_000_000 }), "Downloading the base model · 2.0 MB"],
    ["a download without figures", model("base_model_download", {}), "Downloading the base model…"],
    ["never above 100 %", model("base_model_download", { bytes_done: 11, bytes_total: 10 }), "Downloading the base model · 0.0 of 0.0 MB (100%)"],
    ["the model is there", model("base_model_ready", { model: "m", revision: "abc" }), "Base model ready."],
    [
      "none to be had",
      model("base_model_unavailable", { model: "m", reason: "no network: could not reach the model hub" }),
      "No base model: no network: could not reach the model hub. Training the quick model instead.",
    ],
    ["none, without a reason", model("base_model_unavailable", {}), "No base model: it could not be had. Training the quick model instead."],
    ["another model-stage event", model("engine_selected", { engine: "ngram" }), null],
  ];
  it.each(cases)("%s", (_name, message, line) => {
    const { log, closedAt } = feed([message]);
    expect(log.modelLine).toBe(line);
    expect(log.lines).toEqual([]);
    expect(closedAt).toBeNull();
  });

  it("is one line: each event replaces the one before", () => {
    const { log } = feed([
      model("base_model_download", { bytes_done: 1_000_000, bytes_total: 4_000_000 }),
      model("base_model_download", { bytes_done: 4_000_000, bytes_total: 4_000_000 }),
      model("engine_selected", { engine: "lora" }),
    ]);
    expect(log.modelLine).toBe("Downloading the base model · 4.0 of 4.0 MB (100%)");
  });
});

describe("source counts", () => {
  const cases: [name: string, body: unknown, counts: [string, number][] | null][] = [
    [
      "labels summed, empty dropped, largest first, ties in first-seen order",
      {
        raw_source_breakdown: [
          { kind: "notes", item_count: 2 },
          { kind: "imessage", item_count: 5 },
          { kind: "text", item_count: 3 },
          { kind: "document", item_count: 0 },
          { kind: "email", item_count: 1 },
          { kind: "whatsapp" },
          { kind: "", item_count: 1 },
          { kind: "signal", item_count: 5 },
          { kind: "email_mbox", item_count: 4 },
          "junk",
        ],
      },
      [["Notes", 5], ["Messages", 5], ["Mail", 5], ["signal", 5], ["Other", 1]],
    ],
    ["an empty breakdown", { raw_source_breakdown: [] }, []],
    ["no breakdown list", { raw_source_breakdown: "none" }, null],
    ["not an object", null, null],
  ];
  it.each(cases)("%s", (_name, body, counts) => {
    expect(sourceCounts(body)?.map(({ label, count }) => [label, count]) ?? null).toEqual(counts);
  });

  it("sums up the total, or says it is still counting", () => {
    expect(countsSummary([], EN)).toBe("counting…");
    expect(countsSummary([{ label: "Messages", count: 1000 }, { label: "Notes", count: 234 }], EN)).toBe("1,234 items");
  });
});

it("Continue leads to the train page with both ids encoded", () => {
  expect(trainUrl("job 1/2", "ana&b")).toBe("/train?job=job%201%2F2&user=ana%26b");
});
