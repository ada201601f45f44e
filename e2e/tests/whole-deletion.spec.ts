// Deletion against the real qnl-backend, inside the host with a fixture home: a trained user
// removes Notes on the connect page (the count goes, the retrain is followed to the end, and
// neither a chat reply nor the exported bundle knows the notes any more), then deletes
// everything from the chat settings and starts again as a new local identity.
import { expect as baseExpect, finishAnimations } from "../support/fixtures.ts";
import type { FixtureMessage } from "../support/fixture-home.ts";
import { localUserId, realHostTest } from "../support/real-host.ts";
import { zipEntries } from "../support/zip-entries.ts";

const expect = baseExpect.configure({ timeout: 30_000 });

const test = realHostTest(50);

// A word that only the notes hold.
const NOTES_WORD = "zephyrquill";

function conversations(exchanges: number): FixtureMessage[] {
  const asks = ["want to get pizza tonight?", "are you coming on saturday?", "did you finish the report?",
    "how was the trip?", "can you pick up milk?", "what time is dinner?"];
  const replies = ["i could do pizza but only after eight", "the trip was long but the food was great",
    "running late again, save me a seat", "the report is nearly done, just the charts left",
    "i will grab milk and some bread too", "dinner around seven works for me", "let me check with sam first"];
  const messages: FixtureMessage[] = [];
  for (let i = 0; i < exchanges; i++) {
    const chat = `chat-${i % 3}`;
    const handle = `+1555010${i % 3}`;
    messages.push({ text: asks[i % asks.length]!, fromMe: false, chat, handle, appleSeconds: 700_000_000 + i * 600 });
    messages.push({
      text: `${replies[i % replies.length]}, ${replies[(i * 3 + 1) % replies.length]}`,
      chat,
      handle,
      appleSeconds: 700_000_000 + i * 600 + 60,
    });
  }
  return messages;
}

// Follows a run's event stream to its end; answers the final event.
async function runToEnd(api: string, job: string): Promise<{ status: string }> {
  const text = await (await fetch(`${api}/runs/${job}/events`)).text();
  const data = text.split("\n").filter((line) => line.startsWith("data: ") && line !== "data: [DONE]");
  return JSON.parse(data.at(-1)!.slice(6)) as { status: string };
}

test.describe("deletion against the real backend", () => {
  test.describe.configure({ timeout: 240_000 });

  test("remove Notes from a trained user, follow the retrain, then delete everything", async ({ page, realHost, realBackend, shot }) => {
    realHost.home.messagesDb(conversations(120));
    realHost.home.notes({
      "Notes/lanterns.md": `# Lanterns\n\nThe ${NOTES_WORD} lanterns glow over the harbour every night.`,
      "Notes/garden.md": `The ${NOTES_WORD} garden needs a bench where the light lands.`,
    });
    const answers: string[] = [];
    page.on("dialog", (dialog) => {
      answers.push(`${dialog.type()}: ${dialog.message()}`);
      void dialog.accept();
    });
    await realHost.install();
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/connect");
    await page.getByRole("button", { name: "Connect Messages" }).click();
    await expect(page.locator('[data-card="messages"]')).toHaveAttribute("data-state", "connected");
    await page.getByRole("button", { name: "Connect Notes" }).click();
    await expect(page.locator('[data-card="notes"]')).toHaveAttribute("data-state", "connected");
    const user = await localUserId(page);
    const api = `${realBackend.url}/v1/users/${encodeURIComponent(user)}`;

    // A trained user: the first run straight through the service.
    const first = (await (await fetch(`${api}/runs`, { method: "POST", body: "{}" })).json()) as { job_id: string };
    expect((await runToEnd(api, first.job_id)).status).toBe("completed");

    // The counts come from the status breakdown.
    await page.reload();
    const notes = page.locator('[data-card="notes"]');
    await expect(page.locator('[data-card="messages"] .qnl-source-count')).toHaveText("240 items stored");
    await expect(notes.locator(".qnl-source-count")).toHaveText("2 items stored");
    await shot("whole-deletion-counts");

    // Remove Notes: the window's confirm asks, the count goes, a retrain starts.
    await page.getByRole("button", { name: "Remove Notes" }).click();
    await expect(notes).toHaveAttribute("data-state", "idle");
    expect(answers).toEqual([expect.stringMatching(/^confirm: Remove Notes\? The 2 items stored from Notes/)]);
    await expect(notes.locator(".qnl-source-count")).toHaveCount(0);
    await expect(page.locator(".qnl-removed")).toHaveText(/^Notes removed\. Your model is retraining on what remains\./);
    const status = (await (await fetch(`${api}/status`)).json()) as { raw_source_breakdown: { kind: string }[] };
    expect(status.raw_source_breakdown.map((entry) => entry.kind)).toEqual(["imessage"]);

    // Follow the run through its pages to the end.
    await page.getByRole("link", { name: "Follow the run" }).click();
    await page.waitForURL(/\/curate\?job=[0-9a-f]{32}&user=/);
    const job = new URL(page.url()).searchParams.get("job")!;
    expect(job).not.toBe(first.job_id);
    await expect(page.getByRole("button", { name: "Continue" })).toBeVisible({ timeout: 120_000 });
    await page.getByRole("button", { name: "Continue" }).click();
    await page.waitForURL(/\/train\?/);
    await expect(page.getByRole("heading", { name: "your model is ready." })).toBeVisible({ timeout: 120_000 });
    expect((await runToEnd(api, job)).status).toBe("completed");

    // A reply and the bundle of the new model: no notes.
    await page.goto("/chat");
    await page.getByRole("textbox", { name: "Message your model" }).fill(`tell me about the ${NOTES_WORD} lanterns`);
    await page.getByRole("button", { name: "Send" }).click();
    const reply = page.locator('.qnl-chat-row[data-role="model"]').last();
    await expect(reply).not.toHaveAttribute("data-streaming", "true");
    await expect(reply).not.toBeEmpty();
    expect(await reply.textContent()).not.toContain(NOTES_WORD);
    await page.getByRole("button", { name: "Settings" }).click();
    const drawer = page.getByRole("dialog", { name: "Settings" });
    const download = page.waitForEvent("download");
    await drawer.locator(".qnl-drawer-row", { hasText: "Export bundle" }).click();
    const { readFile } = await import("node:fs/promises");
    const files = zipEntries(await readFile((await (await download).path())!));
    const manifest = files.get("manifest.toml")!.toString("utf8");
    expect(manifest).toContain('[[sources]]\nkind = "imessage"\nitems = 240\n');
    expect(manifest).not.toContain('kind = "text"');
    expect(manifest).toContain(`job_id = "${job}"`);
    for (const [name, bytes] of files) expect(bytes.toString("latin1"), name).not.toContain(NOTES_WORD);

    // Delete everything: asked, gone, and a new identity on the welcome page.
    await finishAnimations(page);
    await drawer.getByRole("button", { name: "Delete everything…" }).click();
    await page.waitForURL(/\/welcome$/);
    expect(answers.at(-1)).toMatch(/^confirm: Delete everything\?/);
    expect(await page.evaluate(() => localStorage.getItem("qnl.localUserId"))).not.toBe(user);
    const gone = (await (await fetch(`${api}/status`)).json()) as Record<string, unknown>;
    expect(gone).toEqual({ user_id: user, raw_source_breakdown: [], total_items: 0, latest_run: null, chat_messages: 0, model: null });
    expect((await fetch(`${realBackend.url}/v1/models/${encodeURIComponent(user)}/export`)).status).toBe(404);
    await page.goto("/connect");
    await expect(page.locator(".qnl-connect-count")).toHaveText("Connect at least one to continue.");
    const next = await localUserId(page);
    expect(next).not.toBe("");
    expect(next).not.toBe(user);
  });
});
