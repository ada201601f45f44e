// @vitest-environment jsdom
// The opening request follows the user id: an answer for an id the page has moved on from
// is dropped, and leaving the page aborts the request.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "../../testing/dom";
import { fakeFetch, jsonResponse, type FakeFetch } from "../../testing/fake-fetch";
import { resetIdentity } from "../../lib/use-identity";
import FirstMeetingPage from "./page";

let network: FakeFetch;

async function until(ready: () => boolean): Promise<void> {
  const deadline = Date.now() + 5000;
  while (!ready() && Date.now() < deadline) {
    await act(async () => new Promise<void>((done) => setImmediate(done)));
  }
  expect(ready()).toBe(true);
}

const openings = () => network.requests.filter((r) => r.input.endsWith("/first-meeting/opening"));
const identities = () => network.requests.filter((r) => r.input === "/api/auth/me");
const signedIn = (qnlUserId: string) => jsonResponse({ id: qnlUserId, email: `${qnlUserId}@example.org`, qnlUserId });

beforeEach(() => {
  network = fakeFetch();
  vi.stubGlobal("fetch", network.fetch);
  resetIdentity();
});

afterEach(() => {
  vi.unstubAllGlobals();
  document.body.innerHTML = "";
});

describe("first meeting page", () => {
  it("drops the answer for an earlier user id", async () => {
    const page = await render(<FirstMeetingPage />);
    expect(page.container.querySelector("main")?.childElementCount).toBe(0);
    await until(() => identities().length === 1);
    identities()[0]!.answer(signedIn("first"));
    await until(() => openings().length === 1);
    expect(openings()[0]!.input).toMatch(/\/v1\/users\/first\/first-meeting\/opening$/);

    // Another user signs in before the first opening has arrived.
    await act(async () => resetIdentity());
    await until(() => identities().length === 2);
    identities()[1]!.answer(signedIn("second"));
    await until(() => openings().length === 2);
    expect(openings()[0]!.init.signal?.aborted).toBe(true);

    openings()[1]!.answer(jsonResponse({ line: "second line." }));
    await until(() => page.container.textContent?.includes("second line.") ?? false);
    // The late answer for the first id changes nothing.
    await act(async () => openings()[0]!.answer(jsonResponse({ line: "first line." })));
    await until(() => true);
    expect(page.container.querySelector(".qnl-fm-line")?.textContent).toBe("second line.");
    await page.unmount();
  });

  it("aborts the request when the page goes away", async () => {
    const page = await render(<FirstMeetingPage />);
    await until(() => identities().length === 1);
    identities()[0]!.answer(signedIn("u"));
    await until(() => openings().length === 1);
    await page.unmount();
    expect(openings()[0]!.init.signal?.aborted).toBe(true);
  });
});
