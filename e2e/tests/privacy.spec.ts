import { expectSitePage } from "../support/site-pages.ts";
import { expect, test } from "../support/fixtures.ts";

test("privacy page: the lead, four paragraphs and the closing line", async ({ page, shot }) => {
  await expectSitePage(page, "/privacy", "Privacy.");
  const lines = page.locator(".qnl-site-column p");
  await expect(lines).toHaveCount(6);
  await expect(lines.first()).toHaveText("Your writing never leaves your Mac unless you train.");
  await expect(lines.last()).toHaveText("A formal policy will live here before launch.");
  // One point each: reading locally, what training sends, no base-model training, deletion.
  const paragraphs = (await lines.allTextContents()).slice(1, 5);
  const points = [/iMessage, Apple Notes, Apple Mail, WhatsApp/, /adapter and a manifest/, /Base models are never trained/, /audit log/];
  points.forEach((point, index) => expect(paragraphs[index]).toMatch(point));
  await shot("privacy");
});
