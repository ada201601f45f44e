import { describe, expect, it } from "vitest";
import { fakeFetch, jsonResponse, textResponse } from "../testing/fake-fetch";
import { createIdentityStore, effectiveUserId, IDENTITY_PATH, type IdentityState } from "./identity-store";
import type { Identity } from "./local-identity";

const LOCAL: Identity = { id: "local-1", email: "local-1@local", qnlUserId: "local-1" };
const SIGNED_IN = { id: "7", email: "ada@example.com", qnlUserId: "u-7", plan: "pro" };

function setup(inHost: boolean) {
  const net = fakeFetch();
  let localCalls = 0;
  const store = createIdentityStore({
    fetch: net.fetch,
    inHost: () => inHost,
    localIdentity: () => {
      localCalls++;
      return LOCAL;
    },
  });
  return { store, net, localCalls: () => localCalls };
}

// Lets pending promise callbacks run.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("identity store", () => {
  it("sends one request, bypassing caches, for callers that arrive while it runs", async () => {
    const { store, net } = setup(false);
    const first = store.resolve();
    const second = store.resolve();
    expect(store.getState().status).toBe("loading");
    expect(net.requests).toHaveLength(1);
    expect(net.requests[0]!.input).toBe(IDENTITY_PATH);
    expect(net.requests[0]!.init.cache).toBe("no-store");
    net.requests[0]!.answer(jsonResponse(SIGNED_IN));
    const expected: IdentityState = { user: SIGNED_IN, status: "authed" };
    expect(await first).toEqual(expected);
    expect(await second).toEqual(expected);
  });

  it("answers later callers from the cache without a request", async () => {
    const { store, net } = setup(false);
    const first = store.resolve();
    net.requests[0]!.answer(jsonResponse(SIGNED_IN));
    await first;
    expect((await store.resolve()).status).toBe("authed");
    expect(net.requests).toHaveLength(1);
  });

  type Outcome = (request: { answer(r: Response): void; fail(e: unknown): void }) => void;
  const failures: [name: string, outcome: Outcome][] = [
    ["landing page HTML with status 200", (r) => r.answer(textResponse("<!DOCTYPE html><html></html>"))],
    ["non-OK status with a JSON body", (r) => r.answer(jsonResponse({ error: "unauthorised" }, 401))],
    ["server error", (r) => r.answer(textResponse("oops", 500, "text/plain"))],
    ["failed request", (r) => r.fail(new TypeError("Failed to fetch"))],
    ["JSON null", (r) => r.answer(jsonResponse(null))],
    ["JSON list", (r) => r.answer(jsonResponse([SIGNED_IN]))],
    ["empty body", (r) => r.answer(textResponse("", 200, "application/json"))],
  ];

  it.each(failures)("inside the host, %s gives the local identity", async (_name, outcome) => {
    const { store, net } = setup(true);
    const resolved = store.resolve();
    outcome(net.requests[0]!);
    expect(await resolved).toEqual({ user: LOCAL, status: "authed" });
  });

  it.each(failures)("outside the host, %s gives no user", async (_name, outcome) => {
    const { store, net, localCalls } = setup(false);
    const resolved = store.resolve();
    outcome(net.requests[0]!);
    expect(await resolved).toEqual({ user: null, status: "anon" });
    expect(localCalls()).toBe(0);
  });

  it("prefers a signed-in user over the local identity inside the host", async () => {
    const { store, net, localCalls } = setup(true);
    const resolved = store.resolve();
    net.requests[0]!.answer(jsonResponse(SIGNED_IN));
    expect((await resolved).user).toEqual(SIGNED_IN);
    expect(localCalls()).toBe(0);
  });

  it("notifies subscribers once resolved, and keeps the state object stable", async () => {
    const { store, net } = setup(false);
    const seen: IdentityState[] = [];
    store.subscribe(() => seen.push(store.getState()));
    const resolved = store.resolve();
    net.requests[0]!.answer(jsonResponse(SIGNED_IN));
    await resolved;
    expect(seen).toEqual([{ user: SIGNED_IN, status: "authed" }]);
    expect(store.getState()).toBe(store.getState());
  });

  it("asks again after reset", async () => {
    const { store, net } = setup(false);
    const first = store.resolve();
    net.requests[0]!.answer(jsonResponse(SIGNED_IN));
    await first;
    store.reset();
    expect(store.getState().status).toBe("loading");
    const second = store.resolve();
    expect(net.requests).toHaveLength(2);
    net.requests[1]!.answer(textResponse("<html>"));
    expect(await second).toEqual({ user: null, status: "anon" });
  });

  it("drops the answer of a request that a reset overtook", async () => {
    const { store, net } = setup(false);
    const stale = store.resolve();
    store.reset();
    const fresh = store.resolve();
    expect(net.requests).toHaveLength(2);
    net.requests[0]!.answer(jsonResponse(SIGNED_IN));
    await settle();
    expect(store.getState().status).toBe("loading");
    net.requests[1]!.answer(textResponse("<html>"));
    const expected: IdentityState = { user: null, status: "anon" };
    expect(await fresh).toEqual(expected);
    expect(await stale).toEqual(expected);
    expect(store.getState()).toEqual(expected);
  });
});

describe("effectiveUserId", () => {
  const cases: [name: string, query: string | null, user: Identity | null, expected: string][] = [
    ["query wins over the identity", "from-url", SIGNED_IN, "from-url"],
    ["identity without a query", null, SIGNED_IN, "u-7"],
    ["an empty query value does not count", "", SIGNED_IN, "u-7"],
    ["neither", null, null, ""],
    ["identity without qnlUserId", null, { id: "1", email: "e" } as unknown as Identity, ""],
  ];
  it.each(cases)("%s", (_name, query, user, expected) => {
    expect(effectiveUserId(query, user)).toBe(expected);
  });
});
