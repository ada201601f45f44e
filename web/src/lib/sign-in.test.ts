import { describe, expect, it } from "vitest";
import { fakeFetch, jsonResponse, textResponse } from "../testing/fake-fetch";
import { devLinkOf, failureText, readSignInQuery, requestMagicLink, SEND_FAILED_TEXT, withNext } from "./sign-in";

describe("readSignInQuery", () => {
  const cases: [search: string, expired: boolean, next: string][] = [
    ["", false, "/welcome"],
    ["?expired=1", true, "/welcome"],
    ["?expired=true", false, "/welcome"],
    ["?expired=0&next=%2Fchat", false, "/chat"],
    ["?next=", false, "/welcome"],
    ["?next=%2Fcurate%3Fjob%3D1%26user%3Da&expired=1", true, "/curate?job=1&user=a"],
  ];
  it.each(cases)("%j", (search, expired, next) => {
    expect(readSignInQuery(search)).toEqual({ expired, next });
  });
});

describe("withNext", () => {
  const cases: [name: string, link: string, next: string, expected: string][] = [
    ["adds next", "https://site.example/auth/verify?token=abc", "/welcome", "https://site.example/auth/verify?token=abc&next=%2Fwelcome"],
    ["replaces an earlier next", "https://site.example/v?next=%2Fold&token=t", "/chat", "https://site.example/v?next=%2Fchat&token=t"],
    ["replaces every earlier next", "https://site.example/v?next=a&next=b", "/x", "https://site.example/v?next=%2Fx"],
    ["keeps a fragment", "http://localhost:3000/v?token=t#top", "/welcome", "http://localhost:3000/v?token=t&next=%2Fwelcome#top"],
    ["leaves a relative link unchanged", "/auth/verify?token=t&next=/old", "/welcome", "/auth/verify?token=t&next=/old"],
    ["leaves text that is no URL unchanged", "not a link", "/welcome", "not a link"],
  ];
  it.each(cases)("%s", (_name, link, next, expected) => {
    expect(withNext(link, next)).toBe(expected);
  });
});

describe("devLinkOf", () => {
  const cases: [answer: unknown, expected: string | null][] = [
    [{ dev: { link: "https://x.example/v" } }, "https://x.example/v"],
    [{ ok: true }, null],
    [{ dev: null }, null],
    [{ dev: { link: 5 } }, null],
    [{ dev: "https://x.example" }, null],
    [null, null],
    ["text", null],
  ];
  it.each(cases)("%j → %j", (answer, expected) => {
    expect(devLinkOf(answer)).toBe(expected);
  });
});

describe("failureText", () => {
  it.each([
    [new Error("boom"), "boom"],
    [new Error(""), "Something went wrong"],
    ["plain", "plain"],
    [undefined, "Something went wrong"],
    [{ reason: 1 }, "Something went wrong"],
  ])("%j → %j", (error, expected) => {
    expect(failureText(error)).toBe(expected);
  });
});

describe("requestMagicLink", () => {
  it("posts the address and next as JSON to the site server and returns the dev link with next replaced", async () => {
    const fake = fakeFetch();
    const result = requestMagicLink(fake.fetch, "ana@example.org", "/chat");
    const [request] = fake.requests;
    expect(request?.input).toBe("/api/auth/magic-link");
    expect(request?.init.method).toBe("POST");
    expect(request?.init.headers).toEqual({ "Content-Type": "application/json" });
    expect(request?.init.body).toBe('{"email":"ana@example.org","next":"/chat"}');
    request!.answer(jsonResponse({ ok: true, dev: { link: "https://s.example/v?token=t&next=%2Fwelcome" } }));
    await expect(result).resolves.toBe("https://s.example/v?token=t&next=%2Fchat");
  });

  it("resolves with no link when the answer has none", async () => {
    const fake = fakeFetch();
    const result = requestMagicLink(fake.fetch, "a@b.c", "/welcome");
    fake.requests[0]!.answer(jsonResponse({ ok: true }));
    await expect(result).resolves.toBeNull();
  });

  it("fails with the fixed text on a non-OK answer, whatever its body", async () => {
    const fake = fakeFetch();
    const result = requestMagicLink(fake.fetch, "a@b.c", "/welcome");
    fake.requests[0]!.answer(jsonResponse({ dev: { link: "https://x.example" } }, 429));
    await expect(result).rejects.toThrow(SEND_FAILED_TEXT);
  });

  it("fails with the parse error when the answer is HTML (no site server, as inside the host)", async () => {
    const fake = fakeFetch();
    const result = requestMagicLink(fake.fetch, "a@b.c", "/welcome");
    fake.requests[0]!.answer(textResponse("<!DOCTYPE html><html></html>"));
    const error = await result.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(SyntaxError);
    expect(failureText(error)).not.toBe("Something went wrong");
  });

  it("passes a network failure on as it came", async () => {
    const fake = fakeFetch();
    const result = requestMagicLink(fake.fetch, "a@b.c", "/welcome");
    fake.requests[0]!.fail(new TypeError("Failed to fetch"));
    await expect(result).rejects.toThrow("Failed to fetch");
  });
});
