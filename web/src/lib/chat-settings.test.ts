import { describe, expect, it } from "vitest";
import {
  BUNDLE_FILE_NAME,
  exportFailureText,
  fetchBundle,
  retrainFailureText,
  signOut,
  startRetraining,
  TRAIN_FAILED,
} from "./chat-settings";
import { FALLBACK_OPENING, fetchOpeningLine } from "./first-meeting";

const BASE = "http://127.0.0.1:8000";

// A fetch answering every call with `answer` and recording the calls.
function fakeFetch(answer: () => Response | Promise<Response>) {
  const calls: { url: string; init: RequestInit }[] = [];
  return {
    calls,
    fetch: async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      return answer();
    },
  };
}

describe("opening line", () => {
  const cases: { name: string; answer: () => Response | Promise<Response>; line: string }[] = [
    { name: "an OK answer gives its line", answer: () => Response.json({ line: "oh, hi." }), line: "oh, hi." },
    { name: "404", answer: () => new Response("not found", { status: 404 }), line: FALLBACK_OPENING },
    { name: "a failed request", answer: () => Promise.reject(new TypeError("Failed to fetch")), line: FALLBACK_OPENING },
    { name: "a body that is not JSON", answer: () => new Response("<html>"), line: FALLBACK_OPENING },
    { name: "a line that is not a string", answer: () => Response.json({ line: 7 }), line: FALLBACK_OPENING },
    { name: "an empty line", answer: () => Response.json({ line: "  " }), line: FALLBACK_OPENING },
  ];
  for (const { name, answer, line } of cases) {
    it(name, async () => {
      const fetch = fakeFetch(answer);
      expect(await fetchOpeningLine(fetch.fetch, "a/b")).toBe(line);
      expect(fetch.calls[0]!.url).toBe(`${BASE}/v1/users/a%2Fb/first-meeting/opening`);
    });
  }
});

describe("settings actions", () => {
  it("starts a run with the fixed body and reads its job id", async () => {
    const fetch = fakeFetch(() => Response.json({ job_id: "job 2" }));
    expect(await startRetraining(fetch.fetch, "u")).toBe("job 2");
    expect(fetch.calls[0]!.url).toBe(`${BASE}/v1/users/u/runs`);
    expect(fetch.calls[0]!.init).toMatchObject({
      method: "POST",
      headers: { "content-type": "application/json" },
      body: '{"skip_eval":true,"skip_deploy":false}',
    });
  });

  it("fails a non-OK start with its status alone", async () => {
    const fetch = fakeFetch(() => new Response("busy", { status: 503 }));
    await expect(startRetraining(fetch.fetch, "u")).rejects.toThrow(/^HTTP 503$/);
  });

  it("words start failures", () => {
    expect(retrainFailureText(new Error("HTTP 500"))).toBe("HTTP 500");
    expect(retrainFailureText(new Error(""))).toBe(TRAIN_FAILED);
    expect(retrainFailureText(undefined)).toBe(TRAIN_FAILED);
    expect(exportFailureText(new Error("HTTP 404"))).toBe("Couldn't export the bundle: HTTP 404");
    expect(exportFailureText(null)).toBe("Couldn't export the bundle.");
  });

  it("fetches the bundle from the export address", async () => {
    const fetch = fakeFetch(() => new Response("PK", { headers: { "content-disposition": 'attachment; filename="x.zip"' } }));
    expect(await (await fetchBundle(fetch.fetch, "u 1")).text()).toBe("PK");
    expect(fetch.calls[0]!.url).toBe(`${BASE}/v1/models/u%201/export`);
    await expect(fetchBundle(fakeFetch(() => new Response("", { status: 404 })).fetch, "u")).rejects.toThrow("HTTP 404");
    const withChat = fakeFetch(() => new Response("PK"));
    await fetchBundle(withChat.fetch, "u", undefined, true);
    expect(withChat.calls[0]!.url).toBe(`${BASE}/v1/models/u/export?include_chat=1`);
    expect(BUNDLE_FILE_NAME).toBe("personal_model_bundle.zip");
  });

  it("signs out whatever the status, and fails only when the request fails", async () => {
    const fetch = fakeFetch(() => new Response("", { status: 500 }));
    await expect(signOut(fetch.fetch)).resolves.toBeUndefined();
    expect(fetch.calls[0]).toMatchObject({ url: "/api/auth/signout", init: { method: "POST" } });
    expect(fetch.calls[0]!.init.body).toBeUndefined();
    await expect(signOut(fakeFetch(() => Promise.reject(new TypeError("offline"))).fetch)).rejects.toThrow("offline");
  });
});
