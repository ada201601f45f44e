// What each route costs to open: the script and style bytes it transfers (compressed, with
// headers), measured in Chromium against the real server. New routes are covered once they
// are in routes.ts. The budget and why it is what it is: see SIZE_BUDGET_BYTES.
import { routes } from "../../web/src/routes.ts";
import { expect, test } from "../support/fixtures.ts";

// React and the page runtime come to about 60 KB compressed and the site's one stylesheet
// to under 10 KB; 100 KB of script and 20 KB of style leave room for a page's own code while
// keeping a first visit on a slow (1 Mbit/s) connection around one second.
const SIZE_BUDGET_BYTES = { script: 100 * 1024, style: 20 * 1024 };

for (const route of routes) {
  test(`${route.path} transfers its script and style within the budget`, async ({ page }, testInfo) => {
    const pending: Promise<{ kind: "script" | "style"; url: string; bytes: number }>[] = [];
    page.on("requestfinished", (request) => {
      const type = request.resourceType();
      if (type !== "script" && type !== "stylesheet") return;
      pending.push(
        request.sizes().then((sizes) => ({
          kind: type === "script" ? "script" : "style",
          url: new URL(request.url()).pathname,
          bytes: sizes.responseHeadersSize + sizes.responseBodySize,
        })),
      );
    });
    await page.goto(route.path, { waitUntil: "load" });
    // Every script and stylesheet the page fetched so far must have been reported finished.
    const fetched = await page.evaluate(
      () => performance.getEntriesByType("resource").filter((entry) => /\.(js|css)$/.test(new URL(entry.name).pathname)).length,
    );
    await expect.poll(() => pending.length).toBeGreaterThanOrEqual(fetched);
    const loaded = await Promise.all(pending);
    const total = (kind: "script" | "style") => loaded.filter((r) => r.kind === kind).reduce((sum, r) => sum + r.bytes, 0);
    const figures = { script: total("script"), style: total("style") };
    const line = `${route.path}: script ${figures.script} B, style ${figures.style} B (${loaded.length} files)`;
    console.log(line);
    testInfo.annotations.push({ type: "size", description: line });
    expect(figures.script, line).toBeGreaterThan(0);
    expect(figures.style, line).toBeGreaterThan(0);
    expect(figures.script, line).toBeLessThanOrEqual(SIZE_BUDGET_BYTES.script);
    expect(figures.style, line).toBeLessThanOrEqual(SIZE_BUDGET_BYTES.style);
  });
}
