// The first-meeting page: the opening line from the fake backend (or its fallback), the
// motion, and the hand-over of the first message to the chat page.
import type { Page } from "@playwright/test";
import type { Reply } from "../support/fake-backend.ts";
import { expect, finishAnimations, holdAnimations, shownOpacity, test } from "../support/fixtures.ts";

const FALLBACK = "there you are. i've read everything you've ever written — i think i get you. where do you want to start?";
const HAND_OVER_KEY = "qnl-first-meeting";

const line = (page: Page) => page.locator(".qnl-fm-line");
const box = (page: Page) => page.getByRole("textbox", { name: "Message your model" });
const handOver = (page: Page) => page.evaluate((key) => sessionStorage.getItem(key), HAND_OVER_KEY);

test.describe("first meeting", () => {
  test("is blank until the opening arrives, then builds up the drawing, the line and the box", async ({ page, backend, shot }) => {
    let answer!: () => void;
    const gate = new Promise<void>((done) => (answer = done));
    backend.on("GET /v1/users/:user/first-meeting/opening", { gate, then: { json: { line: "so. you write a lot at night." } } });
    await holdAnimations(page);
    await page.goto("/first-meeting?user=ana%20mar%C3%ADa");
    const request = await backend.waitForRequest("GET /v1/users/:user/first-meeting/opening");
    expect(request.params.user).toBe("ana maría");
    await expect(page.locator("main.qnl-fm")).toBeEmpty();
    answer();
    await expect(line(page)).toHaveText("so. you write a lot at night.");
    // Right after the answer the motion has only begun: the line and the box are still hidden.
    expect(await shownOpacity(line(page))).toBe(0);
    expect(await shownOpacity(page.locator(".qnl-fm-composer"))).toBe(0);
    await expect(page.getByRole("button", { name: "Send" })).toBeAttached();
    await finishAnimations(page);
    for (const part of [".qnl-fm-ring", ".qnl-fm-dot", ".qnl-fm-line", ".qnl-fm-composer"]) {
      expect(await shownOpacity(page.locator(part)), part).toBe(1);
    }
    // The pulse ends transparent.
    expect(await shownOpacity(page.locator(".qnl-fm-ring-pulse"))).toBe(0);
    await shot("first-meeting");
  });

  test("with reduced motion everything shows at once and the pulse stays hidden", async ({ page }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/first-meeting?user=u-1");
    await expect(line(page)).toHaveText("hello.");
    for (const part of [".qnl-fm-ring", ".qnl-fm-dot", ".qnl-fm-line", ".qnl-fm-composer"]) {
      expect(await shownOpacity(page.locator(part)), part).toBe(1);
    }
    expect(await shownOpacity(page.locator(".qnl-fm-ring-pulse"))).toBe(0);
  });

  const fallbacks: { name: string; reply: Reply }[] = [
    { name: "an opening that answers 404", reply: { status: 404, json: { detail: "no model yet" } } },
    { name: "a backend that drops the request", reply: { drop: true } },
    { name: "an answer without a line", reply: { json: { text: "hi" } } },
  ];
  for (const { name, reply } of fallbacks) {
    test(`${name} shows the fallback line`, async ({ page, backend }) => {
      backend.on("GET /v1/users/:user/first-meeting/opening", reply);
      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.goto("/first-meeting?user=u-1");
      await expect(line(page)).toHaveText(FALLBACK);
    });
  }

  test("outside the host without a user nothing is asked and the page stays blank", async ({ page, backend }) => {
    const identity = page.waitForResponse("**/api/auth/me");
    await page.goto("/first-meeting");
    await identity;
    await expect(page.locator("main.qnl-fm")).toBeEmpty();
    expect(backend.requests).toEqual([]);
  });

  test("a message of only spaces sends nothing", async ({ page }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/first-meeting?user=u-1");
    await box(page).fill("   ");
    await box(page).press("Enter");
    await page.getByRole("button", { name: "Send" }).click();
    await expect(page).toHaveURL(/\/first-meeting\?user=u-1$/);
    expect(await handOver(page)).toBeNull();
  });

  test("inside the host, a first message is stored trimmed and sent trimmed from the chat page", async ({ page, backend, host }) => {
    await host.install();
    // What the page stores, seen before the chat page takes it away.
    const stored: string[] = [];
    await page.exposeFunction("qnlRecordStored", (name: string, value: string) => {
      if (name === HAND_OVER_KEY) stored.push(value);
    });
    await page.addInitScript(() => {
      const setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function (name: string, value: string) {
        void (window as unknown as { qnlRecordStored(n: string, v: string): Promise<void> }).qnlRecordStored(name, value);
        setItem.call(this, name, value);
      };
    });
    await page.emulateMedia({ reducedMotion: "reduce" });
    backend.on("GET /v1/users/:user/first-meeting/opening", { json: { line: "you came back." } });
    await page.goto("/first-meeting");
    await expect(line(page)).toHaveText("you came back.");
    const localId = await page.evaluate(() => localStorage.getItem("qnl.localUserId"));
    expect(backend.requestsTo("GET /v1/users/:user/first-meeting/opening")[0]!.params.user).toBe(localId);

    await box(page).fill("  what do you know about me?\n ");
    await page.getByRole("button", { name: "Send" }).click();
    await expect.poll(() => stored).toEqual([JSON.stringify({ opening: "you came back.", firstReply: "what do you know about me?" })]);
    await expect(page).toHaveURL(/\/chat$/);

    const chat = await backend.waitForRequest("POST /v1/users/:user/chat");
    expect(chat.params.user).toBe(localId);
    const body = chat.json<{ messages: { role: string; parts: { type: string; text: string }[] }[] }>();
    expect(body.messages).toEqual([{ id: expect.any(String), role: "user", parts: [{ type: "text", text: "what do you know about me?" }] }]);
    await expect(page.locator(".qnl-bubble")).toHaveText(["you came back.", "what do you know about me?", "hello from your model."]);
  });
});
