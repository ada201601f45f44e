import { describe, expect, it } from "vitest";
import { checkTrainedModel, hasTrainedModel, homePath, signOutPath } from "./window-ways";

describe("window ways", () => {
  it.each([
    [true, "/welcome", "/welcome"],
    [false, "/", "/sign-in"],
  ])("in host %s: home %s, sign-out %s", (inHost, home, signOut) => {
    expect(homePath(inHost)).toBe(home);
    expect(signOutPath(inHost)).toBe(signOut);
  });

  it.each<[string, unknown, boolean]>([
    ["a completed latest run", { latest_run: { job_id: "j", state: "completed" } }, true],
    ["a running latest run", { latest_run: { job_id: "j", state: "running" } }, false],
    ["a failed latest run", { latest_run: { job_id: "j", state: "failed", failure: "x" } }, false],
    ["no run yet", { latest_run: null, total_items: 3 }, false],
    ["no latest_run key", { raw_source_breakdown: [] }, false],
    ["a body that is not an object", "completed", false],
    ["null", null, false],
  ])("%s", (_name, body, expected) => {
    expect(hasTrainedModel(body)).toBe(expected);
  });
});

describe("checkTrainedModel", () => {
  const answer = (status: number, body: string) => () => Promise.resolve(new Response(body, { status }));

  it.each<[string, (input: string, init: RequestInit) => Promise<Response>, boolean]>([
    ["a completed run", answer(200, JSON.stringify({ latest_run: { state: "completed" } })), true],
    ["no run", answer(200, JSON.stringify({ latest_run: null })), false],
    ["an error status", answer(500, JSON.stringify({ latest_run: { state: "completed" } })), false],
    ["a body that is not JSON", answer(200, "<html>"), false],
    ["a failed request", () => Promise.reject(new TypeError("offline")), false],
  ])("%s", async (_name, fetchFn, expected) => {
    await expect(checkTrainedModel(fetchFn, "u1")).resolves.toBe(expected);
  });

  it("asks the user's status address and nothing without a user", async () => {
    const asked: string[] = [];
    const fetchFn = (input: string) => {
      asked.push(input);
      return Promise.resolve(new Response("{}"));
    };
    await checkTrainedModel(fetchFn, "");
    await checkTrainedModel(fetchFn, "a/b");
    expect(asked).toEqual([expect.stringMatching(/\/v1\/users\/a%2Fb\/status$/)]);
  });
});
