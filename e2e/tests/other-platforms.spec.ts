import { expectSitePage } from "../support/site-pages.ts";
import { expect, test } from "../support/fixtures.ts";

test("other-platforms page: why only macOS, reached by its path alone", async ({ page, shot }) => {
  await expectSitePage(page, "/other-platforms", "Mac first.");
  await expect(
    page.getByText(
      "QNL reads your iMessage, Apple Notes, and Apple Mail directly from your machine. That only works on macOS today. Windows and Linux are on the roadmap once the Mac app is stable.",
    ),
  ).toBeVisible();
  await shot("other-platforms");
  // No page of the site links here.
  await page.goto("/");
  await expect(page.locator('a[href="/other-platforms"]')).toHaveCount(0);
});
