import { expect, test as base, type Locator, type Page } from "@playwright/test";
import { mkdirSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const screenshotDir = resolve(dirname(fileURLToPath(import.meta.url)), "..", "artifacts", "screenshots");

type Fixtures = {
  // Saves a full-page screenshot as artifacts/screenshots/<name>.png and returns its path.
  shot: (name: string) => Promise<string>;
  // Uncaught page errors and console errors seen so far; each test fails if any remain.
  pageErrors: string[];
};

// The base test of every page test: pages come from the server that the global setup
// started, and a page that throws fails its test.
export const test = base.extend<Fixtures>({
  baseURL: async ({}, use) => {
    const url = process.env.QNL_E2E_BASE_URL;
    if (!url) throw new Error("QNL_E2E_BASE_URL is not set: run through playwright.config.ts");
    await use(url);
  },
  pageErrors: [
    async ({ page }, use) => {
      const errors: string[] = [];
      page.on("pageerror", (error) => errors.push(`pageerror: ${error.message}`));
      page.on("console", (message) => {
        if (message.type() === "error") errors.push(`console: ${message.text()}`);
      });
      await use(errors);
      expect(errors, "errors raised by the page").toEqual([]);
    },
    { auto: true },
  ],
  shot: async ({ page }, use) => {
    mkdirSync(screenshotDir, { recursive: true });
    await use(async (name: string) => {
      const path = resolve(screenshotDir, `${name}.png`);
      await page.screenshot({ path, fullPage: true });
      return path;
    });
  },
});

export { expect };

// How much of the least visible element of `elements` the user sees: the product of the
// opacities of the element and all its ancestors (1 = fully shown), or NaN for no element.
export async function shownOpacity(elements: Locator): Promise<number> {
  return elements.evaluateAll((nodes) => {
    let least = Number.NaN;
    for (const element of nodes) {
      let opacity = 1;
      for (let node: Element | null = element; node; node = node.parentElement) {
        opacity *= Number(getComputedStyle(node).opacity);
      }
      least = Number.isNaN(least) ? opacity : Math.min(least, opacity);
    }
    return least;
  });
}

// Stops the animation clock of `page` (Chromium only), so that what a test sees right after
// loading does not depend on how fast the machine is; finishAnimations still works.
export async function holdAnimations(page: Page): Promise<void> {
  const session = await page.context().newCDPSession(page);
  await session.send("Animation.enable");
  await session.send("Animation.setPlaybackRate", { playbackRate: 0 });
}

// Runs every CSS animation of the page to its end state at once.
export async function finishAnimations(page: Page): Promise<void> {
  await page.evaluate(() => {
    for (const animation of document.getAnimations()) {
      // Infinite animations (the pulsing dot) cannot finish; they are left running.
      if (animation.effect?.getComputedTiming().endTime !== Infinity) animation.finish();
    }
  });
}
