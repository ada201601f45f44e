import type { Page } from "@playwright/test";
import { expect } from "./fixtures.ts";

// Checks what every small site page shares: the site's title, its heading, and "← Back" home.
export async function expectSitePage(page: Page, path: string, heading: string): Promise<void> {
  const response = await page.goto(path);
  expect(response?.status()).toBe(200);
  await expect(page).toHaveTitle("The Quenloft");
  await expect(page.getByRole("heading", { level: 1 })).toHaveText(heading);
  await expect(page.getByRole("link", { name: "← Back" })).toHaveAttribute("href", "/");
}
