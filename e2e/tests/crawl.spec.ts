// Every address that the landing page links to, and everything those pages link to in turn,
// is a real asset of the site. The server answers unknown paths with the landing page, so a
// status of 200 alone proves nothing: a path other than "/" must not answer with its bytes.
import type { APIResponse } from "@playwright/test";
import { expect, test } from "../support/fixtures.ts";

// Same-origin addresses in a document: links, stylesheets, icons, preloads and scripts.
function addressesIn(html: string, base: string): string[] {
  const found = new Set<string>();
  for (const match of html.matchAll(/\s(?:href|src)="([^"]*)"/g)) {
    const url = new URL(match[1]!.replaceAll("&amp;", "&"), base);
    if (url.origin === new URL(base).origin) found.add(url.pathname + url.search);
  }
  return [...found];
}

const isHtml = (response: APIResponse) => (response.headers()["content-type"] ?? "").startsWith("text/html");

test("the landing page's links, and theirs, all resolve to real assets", async ({ page, request, baseURL }) => {
  await page.goto("/");
  const landingLinks = await page.locator("a[href]").evaluateAll((links) => links.map((a) => a.getAttribute("href")!));
  expect(new Set(landingLinks)).toEqual(
    new Set(["/", "/privacy", "/sign-in", "/download", "/downloads/Quenloft.dmg", "/terms", "/contact"]),
  );

  const landing = await (await request.get("/")).body();
  const seen = new Map<string, number>();
  const queue = ["/"];
  while (queue.length > 0) {
    const path = queue.shift()!;
    if (seen.has(path)) continue;
    const response = await request.get(path);
    seen.set(path, response.status());
    expect(response.status(), path).toBe(200);
    const body = await response.body();
    if (path !== "/") expect(body.equals(landing), `${path} is answered with the landing page`).toBe(false);
    if (isHtml(response)) queue.push(...addressesIn(body.toString("utf8"), `${baseURL}${path}`));
  }
  // The crawl reached the pages and files the landing page points at.
  for (const path of [...landingLinks, "/icon.svg", "/favicon.ico"]) expect(seen.get(path), path).toBe(200);
  console.log(`crawled ${seen.size} addresses: ${[...seen.keys()].sort().join(" ")}`);
});

test("the share image is a 1024 × 1024 PNG at the path the metadata names", async ({ page, request }) => {
  await page.goto("/");
  const image = new URL((await page.locator('meta[property="og:image"]').getAttribute("content"))!);
  const response = await request.get(image.pathname);
  expect(response.status()).toBe(200);
  const png = await response.body();
  expect(png.subarray(1, 4).toString("latin1")).toBe("PNG");
  // Width and height of the IHDR chunk.
  expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([1024, 1024]);
});
