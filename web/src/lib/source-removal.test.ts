import { describe, expect, it } from "vitest";
import { LOCAL_USER_ID_KEY } from "./local-identity";
import {
  deleteEverything,
  forgetLocalIdentity,
  removedText,
  removeQuestion,
  removeSource,
  storedCountText,
  storedSourcesFromBreakdown,
} from "./source-removal";

describe("storedSourcesFromBreakdown", () => {
  it("counts per card, adding kinds that show on one card", () => {
    const body = {
      raw_source_breakdown: [
        { kind: "imessage", item_count: 320 },
        { kind: "text", item_count: 30 },
        { kind: "notes", item_count: 10 },
        { kind: "document", item_count: 4 },
        { kind: "email_mbox", item_count: 9 },
        { kind: "text", item_count: 0 },
      ],
    };
    expect(storedSourcesFromBreakdown(body)).toEqual({
      messages: { count: 320, kinds: ["imessage"] },
      notes: { count: 40, kinds: ["text", "notes"] },
      documents: { count: 4, kinds: ["document"] },
    });
  });

  it.each([null, "x", {}, { raw_source_breakdown: "no" }, { raw_source_breakdown: [null, { kind: 3 }, { kind: "text", item_count: "5" }, { kind: "text", item_count: Number.NaN }] }])(
    "reads nothing from %j",
    (body) => {
      expect(storedSourcesFromBreakdown(body)).toEqual({});
    },
  );
});

describe("texts", () => {
  it.each([
    [1, "1 item stored"],
    [2, "2 items stored"],
    [1204, "1,204 items stored"],
  ])("%d → %s", (count, text) => {
    expect(storedCountText(count)).toBe(text);
  });

  it("asks with the name and the count", () => {
    expect(removeQuestion("Notes", 40)).toBe(
      "Remove Notes? The 40 items stored from Notes will be deleted now, and your model will retrain on what remains.",
    );
    expect(removeQuestion("Notes", 1)).toContain("The item stored from Notes");
  });

  it("mentions the retrain only when one started", () => {
    expect(removedText("Notes", null)).toBe("Notes removed.");
    expect(removedText("Notes", "j1")).toBe("Notes removed. Your model is retraining on what remains.");
  });
});

type Call = { url: string; init: RequestInit };

function fakeFetch(answers: Record<string, Response>) {
  const calls: Call[] = [];
  const fetchFn = async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return answers[url] ?? new Response("{}", { status: 500 });
  };
  return { calls, fetchFn };
}

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

describe("removeSource", () => {
  it("deletes every kind of the card, skipping one already gone, and answers the last run", async () => {
    const { calls, fetchFn } = fakeFetch({
      "http://127.0.0.1:8000/v1/users/u%201/sources/text": json({ removed: { items: 30 }, job_id: "j1" }),
      "http://127.0.0.1:8000/v1/users/u%201/sources/notes": json({ error: "no items of this kind are stored" }, 404),
    });
    await expect(removeSource(fetchFn, "u 1", ["text", "notes"])).resolves.toEqual({ items: 30, jobId: "j1" });
    expect(calls.map((c) => [c.url, c.init.method])).toEqual([
      ["http://127.0.0.1:8000/v1/users/u%201/sources/text", "DELETE"],
      ["http://127.0.0.1:8000/v1/users/u%201/sources/notes", "DELETE"],
    ]);
  });

  it("answers no run when nothing remains", async () => {
    const { fetchFn } = fakeFetch({
      "http://127.0.0.1:8000/v1/users/u/sources/imessage": json({ removed: { items: 3 }, job_id: null }),
    });
    await expect(removeSource(fetchFn, "u", ["imessage"])).resolves.toEqual({ items: 3, jobId: null });
  });

  it("fails with the status and the backend's reason", async () => {
    const { fetchFn } = fakeFetch({
      "http://127.0.0.1:8000/v1/users/u/sources/text": json({ error: "origin not allowed" }, 403),
    });
    await expect(removeSource(fetchFn, "u", ["text"])).rejects.toThrow("HTTP 403: origin not allowed");
  });
});

describe("deleteEverything", () => {
  it.each([200, 404])("accepts %d", async (status) => {
    const { calls, fetchFn } = fakeFetch({ "http://127.0.0.1:8000/v1/users/u": json({}, status) });
    await expect(deleteEverything(fetchFn, "u")).resolves.toBeUndefined();
    expect(calls[0]!.init.method).toBe("DELETE");
  });

  it("fails on other answers", async () => {
    const { fetchFn } = fakeFetch({ "http://127.0.0.1:8000/v1/users/u": json({ error: "internal error" }, 500) });
    await expect(deleteEverything(fetchFn, "u")).rejects.toThrow("HTTP 500: internal error");
  });
});

describe("forgetLocalIdentity", () => {
  it("removes the stored id and survives refusing storage", () => {
    const removed: string[] = [];
    forgetLocalIdentity({ removeItem: (key) => void removed.push(key) });
    expect(removed).toEqual([LOCAL_USER_ID_KEY]);
    expect(() =>
      forgetLocalIdentity({
        removeItem: () => {
          throw new Error("denied");
        },
      }),
    ).not.toThrow();
    expect(() => forgetLocalIdentity(null)).not.toThrow();
  });
});
