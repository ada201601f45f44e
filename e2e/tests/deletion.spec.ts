// Removing what was connected: the stored counts and "Remove" on the connect page, asked
// first (the page's own dialog outside the host, the window's confirm inside it), and
// "Delete everything…" in the chat settings.
import type { Page } from "@playwright/test";
import { expect as baseExpect, test } from "../support/fixtures.ts";

// Real host commands and a busy machine: give waited-for conditions room.
const expect = baseExpect.configure({ timeout: 15_000 });

const card = (page: Page, id: string) => page.locator(`[data-card="${id}"]`);
const breakdown = {
  user_id: "ana",
  raw_source_breakdown: [
    { kind: "imessage", item_count: 1204 },
    { kind: "text", item_count: 40 },
  ],
  total_items: 1244,
  latest_run: null,
};
const afterRemoval = { ...breakdown, raw_source_breakdown: [breakdown.raw_source_breakdown[0]], total_items: 1204 };

async function signIn(page: Page, qnlUserId: string): Promise<void> {
  await page.route("**/api/auth/me", (route) =>
    route.fulfill({ json: { id: "site-1", email: "someone@example.org", qnlUserId } }),
  );
}

test.describe("removing a source on the connect page", () => {
  test("shows the stored counts, asks in the page's dialog, removes and links the retrain", async ({ page, backend, shot }) => {
    await signIn(page, "ana");
    backend.on("GET /v1/users/:user/status", { json: breakdown }, { json: afterRemoval });
    backend.on("DELETE /v1/users/:user/sources/:kind", {
      json: { kind: "text", removed: { items: 40 }, model_removed: true, job_id: "job-9" },
    });
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/connect");
    await expect(card(page, "messages").locator(".qnl-source-count")).toHaveText("1,204 items stored");
    await expect(card(page, "notes").locator(".qnl-source-count")).toHaveText("40 items stored");
    await expect(card(page, "documents").locator(".qnl-source-count")).toHaveCount(0);
    // What was there stays: the detail lines and the connected marks.
    await expect(card(page, "notes").locator(".qnl-source-detail")).toHaveText("Note files · read locally");
    await expect(card(page, "notes").locator(".qnl-source-connected")).toHaveText("Connected");
    await expect(page.locator(".qnl-connect-count")).toHaveText("2 connected.");
    await shot("connect-stored-counts");

    // Cancel first: nothing is sent.
    await page.getByRole("button", { name: "Remove Notes" }).click();
    const dialog = page.getByRole("alertdialog");
    await expect(dialog).toHaveText(/Remove Notes\? The 40 items stored from Notes will be deleted now/);
    await expect(dialog.getByRole("button", { name: "Cancel" })).toBeFocused();
    await shot("connect-remove-confirm");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await expect(dialog).toHaveCount(0);
    expect(backend.requestsTo("DELETE /v1/users/:user/sources/:kind")).toEqual([]);

    await page.getByRole("button", { name: "Remove Notes" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Remove" }).click();
    const removal = await backend.waitForRequest("DELETE /v1/users/:user/sources/:kind");
    expect(removal.path).toBe("/v1/users/ana/sources/text");
    await expect(card(page, "notes")).toHaveAttribute("data-state", "idle");
    await expect(card(page, "notes").getByRole("button", { name: "Connect Notes" })).toBeVisible();
    await expect(card(page, "notes").locator(".qnl-source-count")).toHaveCount(0);
    await expect(card(page, "messages").locator(".qnl-source-count")).toHaveText("1,204 items stored");
    await expect(page.locator(".qnl-removed")).toHaveText(
      "Notes removed. Your model is retraining on what remains. Follow the run",
    );
    await expect(page.getByRole("link", { name: "Follow the run" })).toHaveAttribute("href", "/curate?job=job-9&user=ana");
    await expect(page.locator(".qnl-connect-count")).toHaveText("1 connected.");
    await shot("connect-source-removed");
  });

  test("a refused removal says why and leaves the card connected", async ({ page, backend }) => {
    await signIn(page, "ana");
    backend.on("GET /v1/users/:user/status", { json: breakdown });
    backend.on("DELETE /v1/users/:user/sources/:kind", { status: 500, json: { error: "internal error" } });
    await page.goto("/connect");
    await page.getByRole("button", { name: "Remove Messages" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Remove" }).click();
    await expect(page.getByRole("alert")).toHaveText("Couldn't remove Messages: HTTP 500: internal error");
    await expect(card(page, "messages")).toHaveAttribute("data-state", "connected");
    await expect(page.getByRole("button", { name: "Remove Messages" })).toBeEnabled();
  });

  test("inside the host the window's own confirm asks", async ({ page, backend, host }) => {
    await host.install();
    backend.on("GET /v1/users/:user/status", { json: breakdown }, { json: afterRemoval });
    const questions: string[] = [];
    page.on("dialog", (dialog) => {
      questions.push(`${dialog.type()}: ${dialog.message()}`);
      void (questions.length === 1 ? dialog.dismiss() : dialog.accept());
    });
    await page.goto("/connect");
    await expect(card(page, "notes").locator(".qnl-source-count")).toHaveText("40 items stored");
    await page.getByRole("button", { name: "Remove Notes" }).click();
    await expect.poll(() => questions.length).toBe(1);
    expect(questions[0]).toMatch(/^confirm: Remove Notes\? The 40 items stored from Notes/);
    await expect(page.getByRole("alertdialog")).toHaveCount(0);
    expect(backend.requestsTo("DELETE /v1/users/:user/sources/:kind")).toEqual([]);

    await page.getByRole("button", { name: "Remove Notes" }).click();
    const removal = await backend.waitForRequest("DELETE /v1/users/:user/sources/:kind");
    const userId = await page.evaluate(() => localStorage.getItem("qnl.localUserId") ?? "");
    expect(removal.path).toBe(`/v1/users/${userId}/sources/text`);
    await expect(card(page, "notes")).toHaveAttribute("data-state", "idle");
    await expect(page.locator(".qnl-removed")).toHaveText("Notes removed.");
  });
});

test.describe("delete everything in the chat settings", () => {
  test("asks, deletes the user, forgets the local identity and returns to the welcome page", async ({ page, backend, host, shot }) => {
    await host.install();
    const asked: string[] = [];
    page.on("dialog", (dialog) => {
      asked.push(dialog.message());
      void dialog.accept();
    });
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/chat");
    await page.getByRole("button", { name: "Settings" }).click();
    const drawer = page.getByRole("dialog", { name: "Settings" });
    await expect(drawer.locator(".qnl-drawer-email")).toHaveText(/@local$/);
    const oldId = await page.evaluate(() => localStorage.getItem("qnl.localUserId") ?? "");
    expect(oldId).not.toBe("");
    await expect(drawer.locator(".qnl-drawer-row-label")).toHaveText(["Manage sources", "Train another", "Export bundle"]);
    await shot("chat-settings-delete-everything");

    await drawer.getByRole("button", { name: "Delete everything…" }).click();
    const removal = await backend.waitForRequest("DELETE /v1/users/:user");
    expect(removal.path).toBe(`/v1/users/${oldId}`);
    await page.waitForURL(/\/welcome$/);
    expect(asked).toHaveLength(1);
    expect(asked[0]).toMatch(/^Delete everything\?/);
    const newId = await page.evaluate(() => localStorage.getItem("qnl.localUserId"));
    expect(newId).not.toBe(oldId);
  });

  test("outside the host the page's dialog asks, and Cancel keeps everything", async ({ page, backend, shot }) => {
    await signIn(page, "ana");
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/chat");
    await page.getByRole("button", { name: "Settings" }).click();
    const drawer = page.getByRole("dialog", { name: "Settings" });
    await drawer.getByRole("button", { name: "Delete everything…" }).click();
    const dialog = page.getByRole("alertdialog");
    await expect(dialog).toHaveText(/^Delete everything\?/);
    await shot("chat-delete-everything-confirm");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await expect(dialog).toHaveCount(0);
    await expect(drawer).toBeVisible();
    expect(backend.requestsTo("DELETE /v1/users/:user")).toEqual([]);
  });
});
