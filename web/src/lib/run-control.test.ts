import { describe, expect, it } from "vitest";
import { findRunningJob, runningJobId, stopFailureText, stopRun } from "./run-control";
import { endedWhileShown, notifyRunEndWhenAway, runEndNotice } from "./run-notice";

describe("the running run of a status answer", () => {
  const cases: [name: string, status: unknown, job: string | null][] = [
    ["running", { latest_run: { job_id: "j1", state: "running" } }, "j1"],
    ["completed", { latest_run: { job_id: "j1", state: "completed" } }, null],
    ["stopped", { latest_run: { job_id: "j1", state: "stopped" } }, null],
    ["no run yet", { latest_run: null }, null],
    ["no job id", { latest_run: { state: "running" } }, null],
    ["an empty job id", { latest_run: { job_id: "", state: "running" } }, null],
    ["not an object", "running", null],
  ];
  it.each(cases)("%s", (_name, status, job) => {
    expect(runningJobId(status)).toBe(job);
  });

  it("asks the status without caches; a failed answer is no run", async () => {
    const asked: [string, RequestInit][] = [];
    const answer = (body: unknown, status = 200) => async (url: string, init: RequestInit) => {
      asked.push([url, init]);
      return new Response(JSON.stringify(body), { status });
    };
    expect(await findRunningJob(answer({ latest_run: { job_id: "j 2", state: "running" } }), "ana b")).toBe("j 2");
    expect(asked[0]![0]).toMatch(/\/v1\/users\/ana%20b\/status$/);
    expect(asked[0]![1].cache).toBe("no-store");
    expect(await findRunningJob(answer({}, 500), "ana")).toBeNull();
    expect(await findRunningJob(() => Promise.reject(new Error("offline")), "ana")).toBeNull();
  });
});

describe("stopping a run", () => {
  const answering = (status: number) => {
    const asked: [string, RequestInit][] = [];
    const fetchFn = async (url: string, init: RequestInit) => {
      asked.push([url, init]);
      return new Response(status === 202 ? '{"state":"stopping"}' : '{"error":"x"}', { status });
    };
    return { asked, fetchFn };
  };

  it("posts to the run's stop address", async () => {
    const { asked, fetchFn } = answering(202);
    expect(await stopRun(fetchFn, "ana b", "job/1")).toBe("stopping");
    expect(asked[0]![0]).toMatch(/\/v1\/users\/ana%20b\/runs\/job%2F1\/stop$/);
    expect(asked[0]![1].method).toBe("POST");
  });

  it("a run that has ended already is no failure; others are", async () => {
    expect(await stopRun(answering(409).fetchFn, "a", "j")).toBe("ended");
    await expect(stopRun(answering(404).fetchFn, "a", "j")).rejects.toThrow("HTTP 404");
    expect(stopFailureText(new Error("HTTP 404"))).toBe("Couldn't stop training: HTTP 404");
    expect(stopFailureText(undefined)).toBe("Couldn't stop training.");
  });
});

describe("the notice of an ended run", () => {
  const surface = (watched: boolean) => {
    const shown: [string, string][] = [];
    return {
      shown,
      surface: {
        watched: () => watched,
        show: async (title: string, body: string) => {
          shown.push([title, body]);
          return true;
        },
      },
    };
  };

  it("is shown only when nobody looks, and never for a stop", async () => {
    const away = surface(false);
    expect(await notifyRunEndWhenAway("ok", away.surface)).toBe(true);
    expect(await notifyRunEndWhenAway("fail", away.surface)).toBe(true);
    expect(await notifyRunEndWhenAway("stopped", away.surface)).toBe(false);
    expect(away.shown).toEqual([
      ["quenloft", "your model is ready."],
      ["quenloft", "training failed."],
    ]);
    const looking = surface(true);
    expect(await notifyRunEndWhenAway("ok", looking.surface)).toBe(false);
    expect(looking.shown).toEqual([]);
    expect(runEndNotice("none")).toBeNull();
  });

  it("a refused or failing notification is no error", async () => {
    const refusing = { watched: () => false, show: () => Promise.reject(new Error("denied")) };
    expect(await notifyRunEndWhenAway("ok", refusing)).toBe(false);
  });

  it("an end replayed from before the page was shown is no news", () => {
    const shownAt = Date.parse("2030-01-01T08:41:07Z");
    expect(endedWhileShown("2030-01-01T08:41:07Z", shownAt + 500)).toBe(true);
    expect(endedWhileShown("2030-01-01T08:50:00Z", shownAt)).toBe(true);
    expect(endedWhileShown("2030-01-01T08:30:00Z", shownAt)).toBe(false);
    expect(endedWhileShown(undefined, shownAt)).toBe(true);
  });
});
