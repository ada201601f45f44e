import { expect, finishAnimations, holdAnimations, shownOpacity, test } from "../support/fixtures.ts";

const line = "Let's start with your writing.";

test.describe("welcome page", () => {
  test("renders the mark, its texts and Begin", async ({ page, shot }) => {
    // Held from the start, so that a slow machine cannot let the 7.5 s fade-in of "Begin" end.
    await holdAnimations(page);
    const response = await page.goto("/welcome");
    expect(response?.status()).toBe(200);
    await expect(page).toHaveTitle("The Quenloft");
    await expect(page.getByRole("heading", { name: "Hello." })).toBeVisible();
    const letters = page.locator(".qnl-welcome-line .qnl-letter");
    await expect(letters).toHaveCount(line.length);
    const shown = (await letters.allTextContents()).join("").replaceAll("\u00a0", " ");
    expect(shown).toBe(line);
    const begin = page.getByRole("link", { name: "Begin" });
    await expect(begin).toHaveAttribute("href", "/connect");

    // With motion allowed, the page builds up: "Begin" is still hidden right after load.
    expect(await shownOpacity(begin)).toBeLessThan(1);
    await shot("welcome-at-load");

    await finishAnimations(page);
    for (const part of [".qnl-fl-mark", ".qnl-fl-dot", ".qnl-fl-hello", ".qnl-letter", ".qnl-welcome-begin"]) {
      expect(await shownOpacity(page.locator(part)), part).toBe(1);
    }
    await shot("welcome-after-motion");
  });

  test("with reduced motion everything is visible at once", async ({ page, shot }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/welcome");
    // No waiting and no finishing of animations: the first frame must be the final state.
    for (const part of [".qnl-fl-mark", ".qnl-fl-dot", ".qnl-fl-hello", ".qnl-letter", ".qnl-welcome-begin"]) {
      expect(await shownOpacity(page.locator(part)), part).toBe(1);
    }
    await shot("welcome-reduced-motion");
  });

  test("Begin goes to /connect, even before it has faded in", async ({ page }) => {
    await holdAnimations(page);
    await page.goto("/welcome");
    const begin = page.getByRole("link", { name: "Begin" });
    expect(await shownOpacity(begin)).toBeLessThan(1);
    await begin.click();
    await expect(page).toHaveURL(/\/connect$/);
  });
});
