// The whole flow against the real qnl-backend, page by page, inside the host with a fixture
// home holding Messages and Notes: connect both, follow curation and training live, judge the
// model's answers, meet it, chat, and export the bundle; then the run's stored events are
// checked against what the pages showed.
import { expect as baseExpect, finishAnimations } from "../support/fixtures.ts";
import type { FixtureMessage } from "../support/fixture-home.ts";
import type { HostBridge } from "../support/host-bridge.ts";
import { localUserId, realHostTest } from "../support/real-host.ts";
import { zipEntries } from "../support/zip-entries.ts";

// Real commands and a real training run take a while on a busy machine.
const expect = baseExpect.configure({ timeout: 30_000 });

// Training pauses a little after each step, so the train page shows the curve growing.
const test = realHostTest(150);

// A made-up person's conversations: friends ask, the user answers in their own words.
function conversations(exchanges: number): FixtureMessage[] {
  const asks = ["want to get pizza tonight?", "are you coming on saturday?", "did you finish the report?",
    "how was the trip?", "can you pick up milk?", "what time is dinner?", "still on for coffee tomorrow?"];
  const openers = ["yeah", "honestly", "ha", "ok so", "omg", "sure", "hmm", "lol"];
  const middles = ["i could do pizza but only after eight", "the trip was long but the food was great",
    "running late again, save me a seat", "the report is nearly done, just the charts left",
    "i will grab milk and some bread too", "dinner around seven works for me", "coffee tomorrow sounds perfect",
    "i am so tired today but fine", "let me check with sam first", "the ferry was late again"];
  const endings = ["!", " :)", ".", " haha", "", " x"];
  let state = 12345;
  const pick = <T,>(list: readonly T[]): T => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return list[Math.floor(state / 65536) % list.length]!;
  };
  const messages: FixtureMessage[] = [];
  for (let i = 0; i < exchanges; i++) {
    const chat = `chat-${i % 3}`;
    const handle = `+1555010${i % 3}`;
    messages.push({ text: pick(asks), fromMe: false, chat, handle, appleSeconds: 700_000_000 + i * 600 });
    messages.push({
      text: `${pick(openers)} ${pick(middles)}, ${pick(middles)}${pick(endings)}`,
      chat,
      handle,
      appleSeconds: 700_000_000 + i * 600 + 60,
    });
  }
  return messages;
}

interface RunEvent {
  stage: string;
  event: string;
  status: string;
  data: Record<string, unknown>;
}

// The data lines of a server-sent event stream.
async function sseData(response: Response): Promise<string[]> {
  const text = await response.text();
  return text
    .split("\n\n")
    .map((message) => message.split("\n").filter((line) => line.startsWith("data: ")).map((line) => line.slice(6)).join("\n"))
    .filter((data) => data !== "");
}

// The items_ingested that a host command reported.
function ingested(host: HostBridge, command: string): number {
  const answer = host.answeredCallsOf(command)[0]?.answer;
  if (!answer?.ok) throw new Error(`${command} did not succeed: ${JSON.stringify(answer)}`);
  return (answer.value as { items_ingested: number }).items_ingested;
}

test.describe("the whole flow against the real backend", () => {
  test.describe.configure({ timeout: 180_000 });

  test("connect, curate, train, eval, first words, chat and export", async ({ page, realHost, realBackend, shot }) => {
    const started = Date.now();
    realHost.home.messagesDb(conversations(150));
    realHost.home.notes({
      "Notes/trip.md": "# Trip\n\nBring the tent and the good stove. The ferry leaves at nine.",
      "Documents/ideas.txt": "Ideas for the garden: fewer lawns, more meadow, a bench where the light lands.",
      "Desktop/todo.md": "Call the bank about the card. Buy bread on the way home.",
    });
    await realHost.install();
    await page.goto("/connect");
    await page.getByRole("button", { name: "Connect Messages" }).click();
    await expect(page.locator('[data-card="messages"]')).toHaveAttribute("data-state", "connected");
    await page.getByRole("button", { name: "Connect Notes" }).click();
    await expect(page.locator('[data-card="notes"]')).toHaveAttribute("data-state", "connected");
    await expect(page.locator(".qnl-connect-count")).toHaveText("2 connected.");
    await shot("whole-flow-connected");
    const messagesIngested = ingested(realHost, "ingest_imessage");
    const notesIngested = ingested(realHost, "ingest_notes");
    expect(messagesIngested).toBe(300);
    expect(notesIngested).toBe(3);

    await page.getByRole("button", { name: "Continue" }).click();
    await page.waitForURL(/\/curate\?job=[0-9a-f]{32}&user=/);
    const query = new URL(page.url()).searchParams;
    const job = query.get("job")!;
    const user = query.get("user")!;
    expect(user).toBe(await localUserId(page));

    // Curate: the run's lines and the style profile, live from the real run.
    await expect(page.locator(".qnl-curate-event-text").first()).toHaveText(/^Read [\d,]+ items? from (Messages|Notes)\.$/);
    await expect(page.getByRole("button", { name: "Continue" })).toBeVisible({ timeout: 120_000 });
    await expect(page.locator(".qnl-curate-profile li").first()).toBeVisible();
    await finishAnimations(page);
    await shot("whole-flow-curate");
    await page.getByRole("button", { name: "Continue" }).click();

    // Train: the real loss curve, then on to the eval page by itself.
    await page.waitForURL(/\/train\?/);
    const curve = page.getByRole("img", { name: "Training loss curve" }).locator("path");
    await expect(curve).toHaveAttribute("d", /^M [\d.]+ [\d.]+( L [\d.]+ [\d.]+){8,}$/);
    const drawn = (await curve.getAttribute("d")) ?? "";
    const points = [...drawn.matchAll(/[ML] ([\d.]+) ([\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
    expect(points.at(-1)![1]).toBeGreaterThan(points[0]![1]); // a lower loss is drawn lower
    await finishAnimations(page);
    await shot("whole-flow-training");
    await expect(page.getByRole("heading", { name: "your model is ready." })).toBeVisible({ timeout: 120_000 });

    // Eval: the model's answers to held-out situations; every one judged on the page.
    await page.waitForURL(/\/eval\?/);
    const progress = page.locator(".qnl-eval-count");
    await expect(progress).toHaveText(/^1 of \d+$/);
    const judged = Number(/of (\d+)/.exec((await progress.textContent()) ?? "")![1]);
    expect(judged).toBeGreaterThanOrEqual(3);
    await finishAnimations(page);
    await shot("whole-flow-eval");
    for (let index = 1; index <= judged; index++) {
      await expect(progress).toHaveText(`${index} of ${judged}`);
      if (index === 2) {
        await page.getByRole("button", { name: "Not quite" }).click();
        await page.getByRole("button", { name: "too formal" }).click();
      } else if (index === 3) {
        await page.getByRole("button", { name: "Not quite" }).click();
        await page.getByRole("button", { name: "skip" }).click();
      } else {
        await page.getByRole("button", { name: "That's me" }).click();
      }
    }

    // First meeting: a line the model wrote, then the user's first words open the chat.
    await page.waitForURL(/\/first-meeting\?user=/);
    const opening = page.locator(".qnl-fm-line");
    await expect(opening).not.toBeEmpty();
    const openingLine = (await opening.textContent())!;
    await finishAnimations(page);
    await shot("whole-flow-first-meeting");
    await page.getByRole("textbox", { name: "Message your model" }).fill("want to get pizza tonight?");
    const chatStarted = Date.now();
    await page.getByRole("button", { name: "Send" }).click();

    // Chat: the reply streams in from the real model.
    await page.waitForURL(/\/chat/);
    const rows = page.locator(".qnl-chat-row");
    await expect(rows.first()).toHaveAttribute("data-role", "model");
    await expect(rows.nth(1)).toHaveAttribute("data-role", "user");
    await expect(rows.nth(1)).toHaveText("want to get pizza tonight?");
    await expect(rows.nth(2)).toHaveAttribute("data-role", "model");
    await expect(rows.nth(2)).not.toHaveAttribute("data-streaming", "true");
    await expect(rows.nth(2)).not.toBeEmpty();
    const chatMs = Date.now() - chatStarted;
    expect(await rows.first().textContent()).toContain(openingLine.trim().split(/\s+/)[0]);
    await finishAnimations(page);
    await shot("whole-flow-chat");

    // Export from the settings drawer: the bundle of five files, counting what was ingested.
    await page.getByRole("button", { name: "Settings" }).click();
    const drawer = page.getByRole("dialog", { name: "Settings" });
    const download = page.waitForEvent("download");
    await drawer.locator(".qnl-drawer-row", { hasText: "Export bundle" }).click();
    const file = await download;
    expect(file.suggestedFilename()).toBe("personal_model_bundle.zip");
    const { readFile } = await import("node:fs/promises");
    const files = zipEntries(await readFile((await file.path())!));
    expect([...files.keys()].sort()).toEqual(
      ["README.txt", "audit.log", "eval_report.md", "manifest.toml", "ngram_model.safetensors", "style_profile.json"],
    );
    const manifest = files.get("manifest.toml")!.toString("utf8");
    expect(manifest).toContain(`[[sources]]\nkind = "imessage"\nitems = ${messagesIngested}\n`);
    expect(manifest).toContain(`[[sources]]\nkind = "text"\nitems = ${notesIngested}\n`);
    expect(manifest).toContain(`items_read = ${messagesIngested + notesIngested}\n`);
    expect(manifest).toContain(`job_id = "${job}"`);
    expect(files.get("eval_report.md")!.toString("utf8")).toContain(`${judged} judgments`);
    const tensors = files.get("ngram_model.safetensors")!;
    const headerLength = Number(tensors.readBigUInt64LE(0));
    expect(JSON.parse(tensors.subarray(8, 8 + headerLength).toString("utf8"))).toHaveProperty(["ngram.counts"]);
    expect(JSON.parse(files.get("style_profile.json")!.toString("utf8"))).toBeInstanceOf(Object);

    // What the pages showed came from real events: read the run's whole history once more.
    const api = `${realBackend.url}/v1/users/${encodeURIComponent(user)}`;
    const data = await sseData(await fetch(`${api}/runs/${job}/events`));
    expect(data.at(-1)).toBe("[DONE]");
    const events = data.slice(0, -1).map((line) => JSON.parse(line) as RunEvent);
    const named = (name: string) => events.filter((event) => event.event === name);
    expect(named("items_pushed_via_native").map((event) => [event.data.kind, event.data.items]).sort()).toEqual(
      [["imessage", messagesIngested], ["text", notesIngested]].sort(),
    );
    for (const name of ["curate_started", "dedupe_completed", "quality_filter", "pii_filter", "style_profile_built"]) {
      expect(named(name), name).toHaveLength(1);
    }
    const curated = named("curate_completed")[0]!.data;
    expect(curated.output_completions).toBeGreaterThan(50);
    expect((curated.style_profile_summary as string[]).length).toBeGreaterThan(0);
    const iters = named("mlx_train_starting")[0]!.data.iters as number;
    const steps = named("mlx_step").map((event) => event.data as { step: number; train_loss: number; val_loss: number });
    expect(steps.map((step) => step.step)).toEqual(Array.from({ length: iters }, (_, i) => i + 1));
    expect(iters).toBeGreaterThan(5);
    expect(steps.at(-1)!.train_loss).toBeLessThan(steps[0]!.train_loss * 0.8);
    expect(steps.at(-1)!.val_loss).toBeLessThan(steps[0]!.val_loss);
    expect(named("mlx_train_completed")[0]!.data.train_loss).toBe(steps.at(-1)!.train_loss);
    expect(named("job_finished")[0]!.status).toBe("completed");

    console.log(`whole flow: ${((Date.now() - started) / 1000).toFixed(1)} s, chat reply ${chatMs} ms`);
  });
});
