// The sign-in page: the magic-link request to the site server, and what it shows.
import type { Page, Route } from "@playwright/test";
import { expect, test } from "../support/fixtures.ts";

const field = (page: Page) => page.getByRole("textbox", { name: "Email" });
const button = (page: Page) => page.locator(".qnl-sign-in-submit");

// The browser's network log line for an answer scripted to fail on purpose is not a fault.
function dropFailedLoadLogs(pageErrors: string[]): void {
  const kept = pageErrors.filter((line) => !line.startsWith("console: Failed to load resource"));
  pageErrors.splice(0, pageErrors.length, ...kept);
}

// Routes the magic-link request to `answer` and records what the page sent.
async function magicLink(page: Page, answer: (route: Route) => Promise<void>): Promise<{ bodies: unknown[]; headers: Record<string, string>[] }> {
  const seen = { bodies: [] as unknown[], headers: [] as Record<string, string>[] };
  await page.route("**/api/auth/magic-link", async (route) => {
    seen.bodies.push(route.request().postDataJSON());
    seen.headers.push(await route.request().allHeaders());
    await answer(route);
  });
  return seen;
}

test.describe("sign-in page", () => {
  test("shows the form with its texts, the address field focused", async ({ page, shot }) => {
    await page.goto("/sign-in");
    await expect(page).toHaveTitle("The Quenloft");
    await expect(page.getByRole("link", { name: "The Quenloft" })).toHaveAttribute("href", "/");
    await expect(page.getByRole("heading", { name: "Sign in" })).toBeVisible();
    await expect(page.getByText("Enter your email. We'll send a link.")).toBeVisible();
    await expect(page.getByText("That link is expired or already used. Send a new one.")).toHaveCount(0);
    await expect(field(page)).toBeFocused();
    await expect(field(page)).toHaveAttribute("type", "email");
    await expect(field(page)).toHaveAttribute("autocomplete", "email");
    await expect(field(page)).toHaveAttribute("required", "");
    await expect(field(page)).toHaveAttribute("placeholder", /@/);
    await expect(button(page)).toHaveText("Continue");
    await expect(page.getByRole("link", { name: "← Back" })).toHaveAttribute("href", "/");
    const column = await page.locator(".qnl-site-column").boundingBox();
    expect(column?.width).toBe(384);
    await shot("sign-in");
  });

  test("?expired=1 shows the notice above the form", async ({ page, shot }) => {
    await page.goto("/sign-in?expired=1");
    const notice = page.getByText("That link is expired or already used. Send a new one.");
    await expect(notice).toBeVisible();
    const noticeBox = await notice.boundingBox();
    const fieldBox = await field(page).boundingBox();
    expect(noticeBox!.y + noticeBox!.height).toBeLessThanOrEqual(fieldBox!.y);
    await shot("sign-in-expired");
  });

  const devCases = [
    { name: "the page's own next", query: "?next=%2Fchat", next: "/chat" },
    { name: "/welcome without one", query: "", next: "/welcome" },
  ];
  for (const { name, query, next } of devCases) {
    test(`a dev link that carries next is shown with ${name}`, async ({ page }) => {
      const seen = await magicLink(page, (route) =>
        route.fulfill({ json: { ok: true, dev: { link: "http://localhost:3000/api/auth/verify?token=t1&next=%2Fold" } } }),
      );
      await page.goto(`/sign-in${query}`);
      await field(page).fill("ana@example.org");
      await button(page).click();
      await expect(page.getByText("We sent a link to ana@example.org.")).toBeVisible();
      await expect(page.locator(".qnl-sign-in-dev")).toHaveText("Dev mode (no email service configured): open the link here.");
      const link = page.getByRole("link", { name: "open the link here" });
      const href = new URL((await link.getAttribute("href"))!);
      expect([href.origin, href.pathname, href.searchParams.get("token"), href.searchParams.getAll("next")]).toEqual([
        "http://localhost:3000",
        "/api/auth/verify",
        "t1",
        [next],
      ]);
      expect(seen.bodies).toEqual([{ email: "ana@example.org", next }]);
      expect(seen.headers[0]!["content-type"]).toBe("application/json");
    });
  }

  test("while sending and once sent the form is disabled and says so", async ({ page, shot }) => {
    let release = () => {};
    const held = new Promise<void>((done) => (release = done));
    await magicLink(page, async (route) => {
      await held;
      await route.fulfill({ json: { ok: true } });
    });
    await page.goto("/sign-in");
    await field(page).fill("  ana@example.org ");
    await field(page).press("Enter");
    await expect(button(page)).toHaveText("Sending…");
    await expect(button(page)).toBeDisabled();
    await expect(field(page)).toBeDisabled();
    release();
    await expect(button(page)).toHaveText("Sent");
    await expect(button(page)).toBeDisabled();
    await expect(field(page)).toBeDisabled();
    await expect(page.locator(".qnl-sign-in-sent p")).toHaveText([
      "We sent a link to ana@example.org.",
      "Open it on this device to sign in.",
    ]);
    await expect(page.getByText(/Dev mode/)).toHaveCount(0);
    await shot("sign-in-sent");
  });

  test("a refused request shows the fixed text and the form can be sent again", async ({ page, pageErrors }) => {
    const seen = await magicLink(page, async (route) => {
      if (seen.bodies.length === 1) await route.fulfill({ status: 500, json: { dev: { link: "http://x.example/" } } });
      else await route.fulfill({ json: {} });
    });
    await page.goto("/sign-in");
    await field(page).fill("ana@example.org");
    await button(page).click();
    await expect(page.getByRole("alert")).toHaveText("Could not send the link. Try again.");
    await expect(button(page)).toHaveText("Continue");
    await expect(field(page)).toBeEnabled();
    await button(page).click();
    await expect(button(page)).toHaveText("Sent");
    await expect(page.getByRole("alert")).toHaveCount(0);
    expect(seen.bodies).toHaveLength(2);
    dropFailedLoadLogs(pageErrors);
  });

  test("a failed request shows its own message", async ({ page, pageErrors }) => {
    await page.route("**/api/auth/magic-link", (route) => route.abort("connectionrefused"));
    await page.goto("/sign-in");
    await field(page).fill("ana@example.org");
    await button(page).click();
    await expect(page.getByRole("alert")).toHaveText("Failed to fetch");
    dropFailedLoadLogs(pageErrors);
  });

  test("an empty address sends nothing", async ({ page }) => {
    const seen = await magicLink(page, (route) => route.fulfill({ json: {} }));
    await page.goto("/sign-in");
    await button(page).click();
    await expect(button(page)).toHaveText("Continue");
    expect(await field(page).evaluate((input) => (input as HTMLInputElement).validity.valueMissing)).toBe(true);
    expect(seen.bodies).toEqual([]);
  });
});

// Under serve, as inside the window, there is no site server: the request reaches the asset
// resolver, which answers with the landing page's HTML.
for (const where of ["under serve", "inside the host"] as const) {
  test(`${where} the magic-link request gets the landing page and the page shows the JSON error`, async ({ page, host }) => {
    if (where === "inside the host") await host.install();
    const answers: { status: number; type: string }[] = [];
    page.on("response", (response) => {
      if (new URL(response.url()).pathname === "/api/auth/magic-link") {
        answers.push({ status: response.status(), type: response.headers()["content-type"] ?? "" });
      }
    });
    await page.goto("/sign-in");
    await field(page).fill("ana@example.org");
    await button(page).click();
    const alert = page.getByRole("alert");
    await expect(alert).toBeVisible();
    // The message the browser gives for reading that HTML as JSON.
    const expected = await page.evaluate(async () => {
      const landing = await (await fetch("/")).text();
      try {
        JSON.parse(landing);
        return "parsed";
      } catch (error) {
        return (error as Error).message;
      }
    });
    await expect(alert).toHaveText(expected);
    expect(answers).toEqual([{ status: 200, type: expect.stringContaining("text/html") }]);
    await expect(button(page)).toHaveText("Continue");
  });
}
