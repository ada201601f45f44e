import { describe, expect, it } from "vitest";
import {
  encodePathSegment,
  evalJudgmentsUrl,
  evalPromptsUrl,
  firstMeetingOpeningUrl,
  jsonRequest,
  modelExportUrl,
  runEventsUrl,
  runsUrl,
  userStatusUrl,
} from "./backend-paths";
import { BACKEND_BASE_URL } from "./build-settings";

describe("encodePathSegment", () => {
  const cases: [name: string, input: string, expected: string][] = [
    ["plain id", "user-42", "user-42"],
    ["uuid", "0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"],
    ["slash", "a/b", "a%2Fb"],
    ["query and fragment", "a?b#c", "a%3Fb%23c"],
    ["percent", "100%", "100%25"],
    ["space and plus", "a b+c", "a%20b%2Bc"],
    ["e-mail", "me@local", "me%40local"],
    ["non-ASCII", "zoë", "zo%C3%AB"],
    ["astral character", "😀", "%F0%9F%98%80"],
    ["lone high surrogate", "a\uD800b", "a%EF%BF%BDb"],
    ["lone low surrogate at end", "a\uDC00", "a%EF%BF%BD"],
    ["single dot segment", ".", "%252E"],
    ["double dot segment", "..", "%252E%252E"],
    ["dots inside a name", "a..b", "a..b"],
    ["empty", "", ""],
  ];
  it.each(cases)("%s", (_name, input, expected) => {
    expect(encodePathSegment(input)).toBe(expected);
  });

  it("keeps every id inside its own path segment", () => {
    for (const [name, input] of cases) {
      if (input === "") continue;
      const url = new URL(userStatusUrl(input, "http://h:1"));
      expect(url.pathname.split("/"), name).toHaveLength(5);
      expect(url.pathname.endsWith("/status"), name).toBe(true);
    }
  });
});

describe("backend URLs", () => {
  const base = "http://127.0.0.1:8000";
  const cases: [name: string, url: string, expected: string][] = [
    ["status", userStatusUrl("u 1", base), "/v1/users/u%201/status"],
    ["runs", runsUrl("u/1", base), "/v1/users/u%2F1/runs"],
    ["run events", runEventsUrl("u", "job/7?x", base), "/v1/users/u/runs/job%2F7%3Fx/events"],
    ["eval prompts", evalPromptsUrl("u", base), "/v1/users/u/eval/prompts"],
    ["eval judgments", evalJudgmentsUrl("u", base), "/v1/users/u/eval/judgments"],
    ["first meeting", firstMeetingOpeningUrl("u", base), "/v1/users/u/first-meeting/opening"],
    ["model export", modelExportUrl("a@b", base), "/v1/models/a%40b/export"],
    ["empty user id", userStatusUrl("", base), "/v1/users//status"],
  ];
  it.each(cases)("%s", (_name, url, path) => {
    expect(url).toBe(base + path);
  });

  it("uses the build's base URL, which has no trailing slash", () => {
    expect(BACKEND_BASE_URL).toBe("http://127.0.0.1:8000");
    expect(runsUrl("u")).toBe("http://127.0.0.1:8000/v1/users/u/runs");
  });

  it("sends JSON bodies with the content-type header", () => {
    const init = jsonRequest({ skip_eval: true, skip_deploy: false });
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ "content-type": "application/json" });
    expect(init.body).toBe('{"skip_eval":true,"skip_deploy":false}');
  });
});
