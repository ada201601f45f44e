// An axe-core pass over every route (and the states a page shows only after input): no
// serious or critical violation. New routes are covered once they are in routes.ts.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import type { Page } from "@playwright/test";
import { routes } from "../../web/src/routes.ts";
import { expect, finishAnimations, test } from "../support/fixtures.ts";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

interface Violation {
  id: string;
  impact: string | null;
  help: string;
  nodes: { target: string[]; failureSummary?: string }[];
}

// Runs axe-core in the page and returns its serious and critical violations, one line each.
async function seriousViolations(page: Page): Promise<string[]> {
  await page.addScriptTag({ content: axeSource });
  const violations = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (context: Document, options: object) => Promise<{ violations: Violation[] }> } }).axe;
    const result = await axe.run(document, { resultTypes: ["violations"] });
    return result.violations;
  });
  return violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .flatMap((v) => v.nodes.map((node) => `${v.impact} ${v.id} (${v.help}) at ${node.target.join(" ")}: ${node.failureSummary ?? ""}`));
}

const appearances = [
  { name: "light", colorScheme: "light" },
  { name: "dark", colorScheme: "dark" },
] as const;

for (const route of routes) {
  for (const { name, colorScheme } of appearances) {
    test(`${route.path} (${name}) has no serious or critical accessibility violation`, async ({ page }) => {
      // Reduced motion: axe judges the final picture, not a frame of a fade-in.
      await page.emulateMedia({ reducedMotion: "reduce", colorScheme });
      await page.goto(route.path, { waitUntil: "load" });
      await finishAnimations(page);
      expect(await seriousViolations(page)).toEqual([]);
    });
  }
}

test("/sign-in with its notice, a sent link and an error has no serious or critical violation", async ({ page }) => {
  // Two states, two axe passes.
  test.slow();
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.route("**/api/auth/magic-link", (route) => route.fulfill({ json: { dev: { link: "http://localhost:3000/v?token=t" } } }));
  await page.goto("/sign-in?expired=1");
  await page.getByRole("textbox", { name: "Email" }).fill("ana@example.org");
  await page.getByRole("button", { name: "Continue" }).click();
  await expect(page.getByRole("link", { name: "open the link here" })).toBeVisible();
  expect(await seriousViolations(page)).toEqual([]);

  await page.unrouteAll();
  await page.reload();
  await page.getByRole("textbox", { name: "Email" }).fill("ana@example.org");
  await page.getByRole("button", { name: "Continue" }).click();
  await expect(page.getByRole("alert")).toBeVisible();
  expect(await seriousViolations(page)).toEqual([]);
});

test("/download with its fallback link has no serious or critical violation", async ({ page }) => {
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.clock.install();
  await page.goto("/download");
  await page.clock.runFor(4000);
  await expect(page.getByRole("link", { name: "if nothing happened, tap here." })).toBeVisible();
  expect(await seriousViolations(page)).toEqual([]);
});
