// @vitest-environment jsdom
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { hydrate, render } from "../testing/dom";
import { fakeFetch, jsonResponse, textResponse } from "../testing/fake-fetch";
import { renderToString } from "react-dom/server";
import { createIdentityStore } from "./identity-store";
import { installFakeHost } from "../testing/fake-host";
import { LOCAL_USER_ID_KEY } from "./local-identity";
import { resetIdentity, useIdentity, useIdentityFrom } from "./use-identity";
import type { IdentityStore } from "./identity-store";

function Who({ store, label }: { store: IdentityStore; label: string }) {
  const { user, status } = useIdentityFrom(store);
  return (
    <p data-label={label}>
      {status}:{user?.email ?? "-"}
    </p>
  );
}

function setup(inHost = true) {
  const net = fakeFetch();
  const store = createIdentityStore({
    fetch: net.fetch,
    inHost: () => inHost,
    localIdentity: () => ({ id: "l", email: "l@local", qnlUserId: "l" }),
  });
  return { net, store };
}

const texts = (root: HTMLElement) => [...root.querySelectorAll("p")].map((p) => p.textContent);

describe("useIdentity", () => {
  it("makes one request for two components and re-renders both once resolved", async () => {
    const { net, store } = setup();
    const page = await render(
      <>
        <Who store={store} label="a" />
        <Who store={store} label="b" />
      </>,
    );
    expect(texts(page.container)).toEqual(["loading:-", "loading:-"]);
    expect(net.requests).toHaveLength(1);
    await act(async () => net.requests[0]!.answer(textResponse("<!DOCTYPE html>")));
    expect(texts(page.container)).toEqual(["authed:l@local", "authed:l@local"]);
    expect(net.requests).toHaveLength(1);
    await page.unmount();
  });

  it("hydrates pre-rendered markup in the loading state without a mismatch", async () => {
    const { net, store } = setup(false);
    const html = renderToString(<Who store={store} label="a" />);
    const page = await hydrate(html, <Who store={store} label="a" />);
    expect(page.recoverableErrors).toEqual([]);
    await act(async () => net.requests[0]!.answer(jsonResponse({ id: "1", email: "ada@x", qnlUserId: "u1" })));
    expect(texts(page.container)).toEqual(["authed:ada@x"]);
    await page.unmount();
  });

  it("resolves again after a reset while mounted", async () => {
    const { net, store } = setup(false);
    const page = await render(<Who store={store} label="a" />);
    await act(async () => net.requests[0]!.answer(jsonResponse({ id: "1", email: "ada@x", qnlUserId: "u1" })));
    await act(async () => store.reset());
    expect(net.requests).toHaveLength(2);
    expect(texts(page.container)).toEqual(["loading:-"]);
    await act(async () => net.requests[1]!.answer(textResponse("no", 401)));
    expect(texts(page.container)).toEqual(["anon:-"]);
    await page.unmount();
  });
});

function PageWho({ label }: { label: string }) {
  const { user, status } = useIdentity();
  return (
    <p data-label={label}>
      {status}:{user?.qnlUserId ?? "-"}
    </p>
  );
}

describe("the page's identity", () => {
  it("inside the host: one request, the stored local id, and a new request after resetIdentity", async () => {
    const net = fakeFetch();
    vi.stubGlobal("fetch", net.fetch);
    const host = installFakeHost();
    localStorage.setItem(LOCAL_USER_ID_KEY, "stored-id");
    try {
      const page = await render(
        <>
          <PageWho label="a" />
          <PageWho label="b" />
        </>,
      );
      expect(net.requests.map((r) => [r.input, r.init.cache])).toEqual([["/api/auth/me", "no-store"]]);
      await act(async () => net.requests[0]!.answer(textResponse("<!DOCTYPE html><html></html>")));
      expect(texts(page.container)).toEqual(["authed:stored-id", "authed:stored-id"]);
      await act(async () => resetIdentity());
      expect(net.requests).toHaveLength(2);
      await act(async () => net.requests[1]!.answer(textResponse("<html>")));
      expect(texts(page.container)).toEqual(["authed:stored-id", "authed:stored-id"]);
      await page.unmount();
    } finally {
      host.uninstall();
      localStorage.clear();
      vi.unstubAllGlobals();
    }
  });
});
