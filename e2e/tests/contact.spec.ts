import { expectSitePage } from "../support/site-pages.ts";
import { expect, test } from "../support/fixtures.ts";

// The page build's default; QNL_WEB_CONTACT_EMAIL changes it (and QNL_E2E_CONTACT_EMAIL here).
const address = process.env.QNL_E2E_CONTACT_EMAIL ?? process.env.QNL_WEB_CONTACT_EMAIL ?? "hello@quenloft.example";

test("contact page: one mailto link that shows the address itself", async ({ page, shot }) => {
  await expectSitePage(page, "/contact", "Contact.");
  const mailto = page.locator('a[href^="mailto:"]');
  await expect(mailto).toHaveCount(1);
  await expect(mailto).toHaveText(address);
  await expect(mailto).toHaveAttribute("href", `mailto:${address}`);
  await shot("contact");
});
