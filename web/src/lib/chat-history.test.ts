import { describe, expect, it } from "vitest";
import { CUT_SUFFIX, historyEntries, loadHistory, readHistory, readLatestModel, takeoverText, type ChatHistory, type StoredMessage } from "./chat-history";

const BASE = "http://127.0.0.1:8000";
const A_AT = "2027-01-02T10:00:00Z";
const B_AT = "2027-01-03T09:30:00Z";

const said = (id: string, role: "user" | "assistant", text: string, jobId: string, cut = false): StoredMessage => ({
  id,
  role,
  text,
  jobId,
  modelTrainedAt: jobId === "A" ? A_AT : B_AT,
  cut,
});

type Row = readonly [role: string, text: string];
const rows = (history: ChatHistory): Row[] => historyEntries(history, "UTC").map((entry) => [entry.role, entry.text]);

describe("history rows", () => {
  const cases: { name: string; history: ChatHistory; rows: Row[] }[] = [
    { name: "nothing kept: no rows, not even a marker", history: { messages: [], latest: { jobId: "B", trainedAt: B_AT } }, rows: [] },
    {
      name: "one model throughout: the bubbles alone",
      history: { messages: [said("1", "user", "hi", "A"), said("2", "assistant", "hey", "A")], latest: { jobId: "A", trainedAt: A_AT } },
      rows: [
        ["user", "hi"],
        ["model", "hey"],
      ],
    },
    {
      name: "a newer model talked to: the marker before its first message",
      history: {
        messages: [said("1", "user", "hi", "A"), said("2", "assistant", "hey", "A"), said("3", "user", "again", "B"), said("4", "assistant", "yo", "B")],
        latest: { jobId: "B", trainedAt: B_AT },
      },
      rows: [
        ["user", "hi"],
        ["model", "hey"],
        ["marker", "a new model took over · Jan 3, 2027"],
        ["user", "again"],
        ["model", "yo"],
      ],
    },
    {
      name: "a newer model not talked to yet: the marker last, dated when it was trained",
      history: { messages: [said("1", "user", "hi", "A"), said("2", "assistant", "hey", "A")], latest: { jobId: "B", trainedAt: B_AT } },
      rows: [
        ["user", "hi"],
        ["model", "hey"],
        ["marker", "a new model took over · Jan 3, 2027"],
      ],
    },
    {
      name: "no completed model known: no trailing marker; a cut reply ends in the suffix",
      history: { messages: [said("1", "user", "hi", "A"), said("2", "assistant", "well I", "A", true)], latest: null },
      rows: [
        ["user", "hi"],
        ["model", "well I" + CUT_SUFFIX],
      ],
    },
  ];
  for (const { name, history, rows: expected } of cases) {
    it(name, () => expect(rows(history)).toEqual(expected));
  }

  it("row ids are unique, so the list keys stay apart", () => {
    const history: ChatHistory = { messages: [said("1", "user", "a", "A"), said("2", "user", "b", "B")], latest: { jobId: "C", trainedAt: null } };
    const ids = historyEntries(history).map((entry) => entry.id);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it("a marker without a readable date says so without one", () => {
    expect(takeoverText(null)).toBe("a new model took over");
    expect(takeoverText("yesterday")).toBe("a new model took over");
  });
});

describe("reading answers", () => {
  it("keeps messages with a role and text, and reads their fields", () => {
    const body = {
      messages: [
        { id: 7, role: "user", text: "hi", created_at: A_AT, job_id: "A", cut: false, model_trained_at: A_AT },
        { id: 8, role: "assistant", text: "he", job_id: "A", cut: true, model_trained_at: null },
        { id: 9, role: "system", text: "x" },
        { id: 10, role: "user" },
        "junk",
      ],
    };
    expect(readHistory(body)).toEqual([
      { id: "stored-7", role: "user", text: "hi", jobId: "A", modelTrainedAt: A_AT, cut: false },
      { id: "stored-8", role: "assistant", text: "he", jobId: "A", modelTrainedAt: null, cut: true },
    ]);
    expect(readHistory(null)).toEqual([]);
    expect(readHistory({ messages: "no" })).toEqual([]);
  });

  it("takes the latest run as the model only once it completed", () => {
    expect(readLatestModel({ latest_run: { job_id: "B", state: "completed", finished_at: B_AT } })).toEqual({ jobId: "B", trainedAt: B_AT });
    expect(readLatestModel({ latest_run: { job_id: "B", state: "failed", finished_at: B_AT } })).toBeNull();
    expect(readLatestModel({ latest_run: null })).toBeNull();
  });

  it("asks for the history and the status of the user, and fails on a non-OK history", async () => {
    const urls: string[] = [];
    const fetchFn = async (url: string) => {
      urls.push(url);
      return url.endsWith("/status")
        ? Response.json({ latest_run: { job_id: "A", state: "completed", finished_at: A_AT } })
        : Response.json({ messages: [{ id: 1, role: "user", text: "hi", job_id: "A" }] });
    };
    const history = await loadHistory(fetchFn, "u 1");
    expect(urls.sort()).toEqual([`${BASE}/v1/users/u%201/chat/history`, `${BASE}/v1/users/u%201/status`]);
    expect(history.messages.map((m) => m.text)).toEqual(["hi"]);
    expect(history.latest).toEqual({ jobId: "A", trainedAt: A_AT });
    await expect(loadHistory(async () => new Response("", { status: 500 }), "u")).rejects.toThrow("HTTP 500");
  });
});
