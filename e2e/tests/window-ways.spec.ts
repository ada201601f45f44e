// Inside the window every page leads back into the application and none offers the download
// of the application itself; outside the window the public site stays as it is.
import { expect, finishAnimations, test } from "../support/fixtures.ts";

const completed = { json: { raw_source_breakdown: [{ kind: "text", item_count: 3 }], total_items: 3, latest_run: { job_id: "job-1", state: "completed" } } };

test.describe("the way back to the model", () => {
  test("the start page offers the chat beside Begin once a model exists", async ({ page, backend, host, shot }) => {
    backend.on("GET /v1/users/:user/status", completed);
    await host.install();
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/welcome");
    const back = page.getByRole("link", { name: "Back to your model →" });
    await expect(back).toHaveAttribute("href", "/chat");
    await expect(page.getByRole("link", { name: "Begin" })).toHaveAttribute("href", "/connect");
    await expect(page.getByRole("heading", { name: "Hello." })).toBeVisible();
    await shot("welcome-with-model");
    await back.click();
    await expect(page).toHaveURL(/\/chat$/);
  });

  for (const [name, status] of [
    ["no run yet", { json: { raw_source_breakdown: [], latest_run: null } }],
    ["a failing status", { status: 500, json: { detail: "down" } }],
  ] as const) {
    test(`the start page offers only Begin with ${name}`, async ({ page, backend, host }) => {
      backend.on("GET /v1/users/:user/status", status);
      await host.install();
      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.goto("/welcome");
      await expect.poll(() => backend.requestsTo("GET /v1/users/:user/status").length).toBeGreaterThan(0);
      await expect(page.getByRole("link")).toHaveText(["Begin"]);
    });
  }

  test("the start page follows a run still training instead", async ({ page, backend, host }) => {
    backend.on("GET /v1/users/:user/status", { json: { raw_source_breakdown: [], latest_run: { job_id: "j", state: "running" } } });
    await host.install();
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/welcome");
    await expect(page).toHaveURL(/\/curate\?job=j&/);
  });

  test("the connect page leads back to the chat once a model exists", async ({ page, backend, host, shot }) => {
    backend.on("GET /v1/users/:user/status", completed);
    await host.install();
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/connect");
    const back = page.getByRole("link", { name: "← Back to your model" });
    await expect(back).toHaveAttribute("href", "/chat");
    await shot("connect-with-model");
  });

  test("the connect page of a first run has no way to a chat", async ({ page, host }) => {
    await host.install();
    await page.goto("/connect");
    await expect(page.getByRole("button", { name: "Continue" })).toBeVisible();
    await expect(page.getByRole("link", { name: /Back to your model/ })).toHaveCount(0);
  });
});

test.describe("no dead ends inside the window", () => {
  test("the landing page leads back into the app and offers no download", async ({ page, host, shot }) => {
    await host.install();
    await page.goto("/");
    await finishAnimations(page);
    await expect(page.getByRole("link", { name: "Download for Mac" })).toHaveCount(0);
    await expect(page.getByRole("link", { name: "Sign in" })).toHaveCount(0);
    const back = page.getByRole("link", { name: "Back to the app" });
    await expect(back).toHaveCount(2);
    for (const link of await back.all()) await expect(link).toHaveAttribute("href", "/welcome");
    await expect(page.locator("a[href$='.dmg']")).toHaveCount(0);
    await shot("landing-in-window");
  });

  test("the download page starts no download and leads back", async ({ page, host, shot }) => {
    await host.install();
    let downloads = 0;
    page.on("download", () => ++downloads);
    await page.goto("/download");
    await finishAnimations(page);
    await expect(page.getByRole("heading", { name: "you already have quenloft." })).toBeVisible();
    await expect(page.getByText(".dmg")).toHaveCount(0);
    await expect(page.getByRole("link", { name: "Back to the app" })).toHaveAttribute("href", "/welcome");
    await page.waitForTimeout(500);
    expect(downloads).toBe(0);
    await shot("download-in-window");
  });

  for (const path of ["/sign-in", "/privacy", "/terms", "/contact", "/other-platforms"]) {
    test(`${path} leads back to the start page`, async ({ page, host }) => {
      await host.install();
      await page.goto(path);
      await expect(page.getByRole("link", { name: "← Back" })).toHaveAttribute("href", "/welcome");
    });
  }

  test("the not-found page leads back to the start page", async ({ page, host }) => {
    await host.install();
    await page.goto("/404");
    await expect(page.getByRole("link", { name: "Back to the app" })).toHaveAttribute("href", "/welcome");
  });

  test("outside the window the site's pages keep their own ways", async ({ page }) => {
    await page.goto("/");
    await expect(page.locator(".qnl-hero").getByRole("link")).toHaveText(["The Quenloft", "Privacy", "Sign in", "Download for Mac"]);
    await page.goto("/privacy");
    await expect(page.getByRole("link", { name: "← Back" })).toHaveAttribute("href", "/");
    await page.goto("/404");
    await expect(page.getByRole("link", { name: "Back to the app" })).toHaveCount(0);
  });
});
