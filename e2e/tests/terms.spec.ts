import { expectSitePage } from "../support/site-pages.ts";
import { expect, test } from "../support/fixtures.ts";

test("terms page: the placeholder line and the way back", async ({ page, shot }) => {
  await expectSitePage(page, "/terms", "Terms.");
  await expect(page.getByText("Formal terms will live here before launch.")).toBeVisible();
  await shot("terms");
});
