// The download page: one download at once, a second one by hand after 4 s.
import type { Download, Page } from "@playwright/test";
import { expect, finishAnimations, holdClock, settlePage, shownOpacity, test } from "../support/fixtures.ts";

const fallbackText = "if nothing happened, tap here.";

// Every download the page starts, in order.
function recordDownloads(page: Page): Download[] {
  const downloads: Download[] = [];
  page.on("download", (download) => downloads.push(download));
  return downloads;
}

test.describe("download page", () => {
  test("starts exactly one download at once, and the link after 4 s downloads again", async ({ page }) => {
    await holdClock(page);
    const downloads = recordDownloads(page);
    const first = page.waitForEvent("download");
    await page.goto("/download");
    const download = await first;
    expect(download.suggestedFilename()).toBe("Quenloft.dmg");
    expect(new URL(download.url()).pathname).toBe("/downloads/Quenloft.dmg");
    // The hidden link that started it is gone again.
    await expect(page.locator("a[href='/downloads/Quenloft.dmg']")).toHaveCount(0);

    const fallback = page.getByRole("link", { name: fallbackText });
    await page.clock.runFor(3999);
    await settlePage(page);
    await expect(fallback).toHaveCount(0);
    expect(downloads).toHaveLength(1);

    await page.clock.runFor(1);
    await expect(fallback).toBeVisible();
    await expect(fallback).toHaveAttribute("download", "Quenloft.dmg");
    expect(downloads).toHaveLength(1);

    const second = page.waitForEvent("download");
    await fallback.click();
    expect((await second).suggestedFilename()).toBe("Quenloft.dmg");
    expect(downloads).toHaveLength(2);
  });

  test("shows the mark and its texts, which build up after load", async ({ page, shot }) => {
    await holdClock(page);
    await page.goto("/download");
    await expect(page).toHaveTitle("The Quenloft");
    const heading = page.getByRole("heading", { name: "your model is downloading." });
    await expect(heading).toBeVisible();
    const letters = page.locator(".qnl-dl-line .qnl-letter");
    const line = "open the .dmg, then drag quenloft to applications.";
    await expect(letters).toHaveCount(line.length);
    expect((await letters.allTextContents()).join("").replaceAll("\u00a0", " ")).toBe(line);
    expect(await letters.evaluateAll((spans) => spans.slice(0, 2).map((s) => (s as HTMLElement).style.animationDelay))).toEqual([
      "2800ms",
      "2822ms",
    ]);
    const art = await page.locator(".qnl-dl-art").boundingBox();
    // 12 % of 1280 px is 153.6 px, inside the 96 to 160 px range.
    expect(art?.width).toBeCloseTo(153.6, 0);
    await finishAnimations(page);
    for (const part of [".qnl-dl-mark", ".qnl-dl-title", ".qnl-letter"]) {
      expect(await shownOpacity(page.locator(part)), part).toBe(1);
    }
    // The dot has appeared and pulses on, between 0.45 and 1.
    expect(await shownOpacity(page.locator(".qnl-dl-dot"))).toBeGreaterThanOrEqual(0.45);
    await page.clock.runFor(4000);
    await expect(page.getByRole("link", { name: fallbackText })).toBeVisible();
    await finishAnimations(page);
    // A screenshot waits for a frame, which a held clock never gives.
    await page.clock.resume();
    await shot("download");
  });

  test("without script the link is there from the start", async ({ browser, baseURL }) => {
    const context = await browser.newContext({ javaScriptEnabled: false, baseURL });
    const page = await context.newPage();
    await page.goto("/download");
    await expect(page.getByRole("heading", { name: "your model is downloading." })).toBeVisible();
    await expect(page.getByRole("link", { name: fallbackText })).toHaveAttribute("href", "/downloads/Quenloft.dmg");
    await context.close();
  });
});
