// @vitest-environment jsdom
// What the page leaves behind when it goes away: its requests aborted, its poll and timers
// stopped, and host answers that arrive later dropped.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "../../testing/dom";
import { installFakeHost, type FakeHost } from "../../testing/fake-host";
import { resetIdentity } from "../../lib/use-identity";
import ConnectPage from "./page";

interface OpenRequest {
  readonly url: string;
  readonly init: RequestInit;
}

let requests: OpenRequest[];
let host: FakeHost | undefined;

// Requests to the site server fail (so the page uses its local identity inside the host);
// backend requests stay open until aborted.
function stubFetch(): void {
  vi.stubGlobal("fetch", (input: string, init: RequestInit = {}) => {
    requests.push({ url: String(input), init });
    if (String(input).startsWith("/api/")) return Promise.resolve(new Response("<html>", { status: 200 }));
    return new Promise((_resolve, reject) => {
      init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
    });
  });
}

// Lets promise chains and module loads finish (without moving the held timers) until `ready`.
async function until(ready: () => boolean): Promise<void> {
  const deadline = Date.now() + 5000;
  while (!ready() && Date.now() < deadline) {
    await act(async () => new Promise<void>((done) => setImmediate(done)));
  }
  expect(ready()).toBe(true);
}
const button = (root: HTMLElement, name: string) =>
  [...root.querySelectorAll("button")].find((b) => b.getAttribute("aria-label") === name || b.textContent === name)!;

beforeEach(() => {
  requests = [];
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  stubFetch();
  resetIdentity();
});

afterEach(() => {
  host?.uninstall();
  host = undefined;
  vi.unstubAllGlobals();
  vi.useRealTimers();
  localStorage.clear();
});

describe("connect page lifecycle", () => {
  it("aborts the status preload when the page goes away", async () => {
    host = installFakeHost();
    const page = await render(<ConnectPage />);
    await until(() => requests.some((r) => r.url.endsWith("/status")));
    const status = requests.find((r) => r.url.endsWith("/status"));
    expect(status?.init.cache).toBe("no-store");
    expect(status?.init.signal?.aborted).toBe(false);
    await page.unmount();
    expect(status?.init.signal?.aborted).toBe(true);
  });

  it("gives the preload up after 3 s", async () => {
    host = installFakeHost();
    const page = await render(<ConnectPage />);
    await until(() => requests.some((r) => r.url.endsWith("/status")));
    const status = requests.find((r) => r.url.endsWith("/status"))!;
    await act(async () => vi.advanceTimersByTimeAsync(2999));
    expect(status.init.signal?.aborted).toBe(false);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(status.init.signal?.aborted).toBe(true);
    await page.unmount();
  });

  it("stops the overlay's poll and drops late host answers when the page goes away", async () => {
    let answerIngest!: (value: unknown) => void;
    host = installFakeHost((command) => {
      if (command === "imessage_status") return Promise.resolve({ can_read: false, error: "permission_denied" });
      if (command === "notes_status") return Promise.resolve({ can_read: true, error: null });
      if (command === "ingest_notes") return new Promise((done) => (answerIngest = done));
      return Promise.resolve(null);
    });
    const page = await render(<ConnectPage />);
    await until(() => requests.some((r) => r.url.endsWith("/status")));
    await act(async () => button(page.container, "Connect Notes").click());
    await until(() => host!.calls.some((c) => c.command === "ingest_notes"));
    await act(async () => button(page.container, "Connect Messages").click());
    await until(() => page.container.querySelector('[role="dialog"]') !== null);
    for (let tick = 0; tick < 3; tick++) await act(async () => vi.advanceTimersByTimeAsync(1000));
    const polls = host.calls.filter((c) => c.command === "imessage_status").length;
    expect(polls).toBe(4); // the press and three ticks

    const consoleError = vi.spyOn(console, "error");
    await page.unmount();
    await vi.advanceTimersByTimeAsync(10_000);
    answerIngest({ source: "text", source_id: "notes", items_ingested: 1 });
    await new Promise<void>((done) => setImmediate(done));
    expect(host.calls.filter((c) => c.command === "imessage_status")).toHaveLength(polls);
    expect(consoleError).not.toHaveBeenCalled();
  });
});
