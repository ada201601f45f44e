// The shared harness itself: what page tests rely on when they script the backend or run
// inside the host. A fault here would make every page test lie.
import { expect, PAGE_BACKEND_URL, test } from "../support/fixtures.ts";
import { rejects, resolves } from "../support/host-bridge.ts";

test.describe("fake backend", () => {
  test("answers a page's JSON POST across origins and records the body", async ({ page, backend }) => {
    backend.on("POST /v1/users/:user/runs", { status: 201, json: { job_id: "j 1" } });
    await page.goto("/welcome");
    const answer = await page.evaluate(async (base) => {
      const response = await fetch(`${base}/v1/users/a%2Fb/runs`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ skip_eval: true }),
      });
      return { status: response.status, body: await response.json() };
    }, PAGE_BACKEND_URL);
    expect(answer).toEqual({ status: 201, body: { job_id: "j 1" } });
    const [request] = backend.requestsTo("POST /v1/users/:user/runs");
    expect(request?.params.user).toBe("a/b");
    expect(request?.path).toBe("/v1/users/a%2Fb/runs");
    expect(request?.json()).toEqual({ skip_eval: true });
    // The JSON content type needs a preflight, which is answered and kept apart.
    expect(backend.preflights.map((p) => p.path)).toEqual(["/v1/users/a%2Fb/runs"]);
  });

  test("scripted replies run in order, the last repeating; defaults answer the rest", async ({ page, backend }) => {
    backend.on("GET /v1/users/:user/status", { status: 503, body: "busy" }, { json: { raw_source_breakdown: [1] } });
    await page.goto("/welcome");
    const seen = await page.evaluate(async (base) => {
      const out: string[] = [];
      for (const path of ["/v1/users/u/status", "/v1/users/u/status", "/v1/users/u/status", "/v1/users/u/eval/prompts", "/nothing"]) {
        const response = await fetch(base + path);
        out.push(`${response.status} ${await response.text()}`);
      }
      return out;
    }, PAGE_BACKEND_URL);
    expect(seen).toEqual([
      "503 busy",
      '200 {"raw_source_breakdown":[1]}',
      '200 {"raw_source_breakdown":[1]}',
      '200 {"prompts":[]}',
      '404 {"detail":"no script for GET /nothing"}',
    ]);
  });

  test("server-sent events arrive one by one across pauses", async ({ page, backend }) => {
    let release!: () => void;
    const gate = new Promise<void>((done) => (release = done));
    backend.on("GET /v1/users/:user/runs/:job/events", (request) => ({
      sse: [
        { data: { type: "stage", job: request.params.job } },
        { pauseMs: 50 },
        { comment: "keep-alive" },
        { data: "line one\nline two", event: "note" },
      ],
      keepOpen: true,
    }));
    backend.on("GET /v1/users/:user/later", { gate, then: { json: { late: true } } });
    await page.goto("/welcome");
    const events = await page.evaluate(
      (base) =>
        new Promise<string[]>((done) => {
          const seen: string[] = [];
          const source = new EventSource(`${base}/v1/users/u/runs/j%201/events`);
          const keep = (e: MessageEvent) => {
            seen.push(`${e.type}: ${e.data}`);
            if (seen.length === 2) {
              source.close();
              done(seen);
            }
          };
          source.onmessage = keep;
          source.addEventListener("note", keep);
        }),
      PAGE_BACKEND_URL,
    );
    expect(events).toEqual(['message: {"type":"stage","job":"j 1"}', "note: line one\nline two"]);

    // A gated answer waits for the test.
    const late = page.evaluate((base) => fetch(`${base}/v1/users/u/later`).then((r) => r.json()), PAGE_BACKEND_URL);
    await backend.waitForRequest("GET /v1/users/:user/later");
    release();
    expect(await late).toEqual({ late: true });
  });

  test("a chunked body reaches the page part by part", async ({ page, backend }) => {
    let release!: () => void;
    const until = new Promise<void>((done) => (release = done));
    backend.on("POST /api/chat", { chunks: ["alpha ", { pauseMs: 10 }, { until }, "beta"], contentType: "text/plain" });
    await page.goto("/welcome");
    const whole = page.evaluate(async (base) => {
      const parts: string[] = ((window as unknown as { parts: string[] }).parts = []);
      const response = await fetch(`${base}/api/chat`, { method: "POST", body: "x" });
      const reader = response.body!.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return parts.join("");
        parts.push(new TextDecoder().decode(value));
      }
    }, PAGE_BACKEND_URL);
    // The first part is on the page while the answer is still open.
    await page.waitForFunction(() => (window as unknown as { parts?: string[] }).parts?.join("") === "alpha ");
    release();
    expect(await whole).toBe("alpha beta");
  });
});

test.describe("host bridge", () => {
  test("runs the real commands with the fixture home and posts to the fake backend", async ({ page, backend, host }) => {
    host.home.notes({ "Notes/a.md": "# first note\nsome words", "Documents/b.txt": "second note" });
    host.home.messagesDb([{ text: "see you at 6" }, { text: "it's 'fine'", fromMe: false }, { text: "ok" }]);
    host.home.sentMail([{ subject: "Plans", body: "Let's meet on Friday." }]);
    await host.install();
    await page.goto("/welcome");
    const results = await page.evaluate(async () => {
      const invoke = (window as unknown as { __QNL_HOST__: { invoke(c: string, a?: unknown): Promise<unknown> } }).__QNL_HOST__.invoke;
      const settle = (p: Promise<unknown>) => p.then((value) => ({ value }), (error: unknown) => ({ error }));
      return Promise.all([
        settle(invoke("ping")),
        settle(invoke("notes_status")),
        settle(invoke("imessage_status")),
        settle(invoke("mail_status")),
        settle(invoke("ingest_notes", { userId: "u/1" })),
        settle(invoke("ingest_documents", { userId: "u", paths: ["/no/such/file.md"] })),
        settle(invoke("no_such_command")),
      ]);
    });
    const [ping, notes, messages, mail, ingest, missing, unknown] = results;
    expect(ping).toEqual({ value: "pong" });
    expect(notes).toEqual({ value: { chat_db_exists: true, can_read: true, message_count: 2, error: null } });
    expect(messages).toEqual({ value: { chat_db_exists: true, can_read: true, message_count: 3, error: null } });
    expect(mail).toEqual({ value: { chat_db_exists: true, can_read: true, message_count: 1, error: null } });
    expect(ingest).toEqual({ value: { source: "text", source_id: "notes", items_ingested: 2 } });
    // Rejections arrive as the command's error value, not as an Error.
    expect(missing).toEqual({ error: { kind: "read_error", message: "/no/such/file.md: No such file or directory" } });
    expect(typeof (unknown as { error: unknown }).error).toBe("string");
    const [batch] = backend.requestsTo("POST /v1/users/:user/sources/items");
    expect(batch?.params.user).toBe("u/1");
    expect(batch?.json<{ items: unknown[] }>().items).toHaveLength(2);
    expect(host.calls.map((call) => call.scripted)).not.toContain(true);
  });

  test("scripts, the picker and the settings opener", async ({ page, host }) => {
    host
      .script("imessage_status", resolves({ can_read: false, error: "permission_denied" }), resolves({ can_read: true, error: null }))
      .script("ingest_imessage", rejects({ kind: "permission_denied" }))
      .pick(["/a.pdf", "/b.md"], null);
    await host.install();
    await page.goto("/welcome");
    const results = await page.evaluate(async () => {
      const invoke = (window as unknown as { __QNL_HOST__: { invoke(c: string, a?: unknown): Promise<unknown> } }).__QNL_HOST__.invoke;
      const settle = (p: Promise<unknown>) => p.then((value) => ({ value }), (error: unknown) => ({ error }));
      const out: unknown[] = [];
      for (const command of ["imessage_status", "imessage_status", "imessage_status", "ingest_imessage", "plugin:dialog|open", "plugin:dialog|open", "open_full_disk_access_settings"]) {
        out.push(await settle(invoke(command, { userId: "u" })));
      }
      return out;
    });
    expect(results).toEqual([
      { value: { can_read: false, error: "permission_denied" } },
      { value: { can_read: true, error: null } },
      { value: { can_read: true, error: null } },
      { error: { kind: "permission_denied" } },
      { value: ["/a.pdf", "/b.md"] },
      { value: null },
      { value: null },
    ]);
    expect(host.callsOf("open_full_disk_access_settings")[0]?.scripted).toBe(false);
    await expect.poll(() => host.home.openedAddresses()).toEqual([
      "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles",
    ]);
  });

  test("an unscripted picker fails the call instead of pretending a cancel", async ({ page, host }) => {
    await host.install();
    await page.goto("/welcome");
    const error = await page.evaluate(() =>
      (window as unknown as { __QNL_HOST__: { invoke(c: string): Promise<unknown> } }).__QNL_HOST__.invoke("plugin:dialog|open").catch((e: unknown) => e),
    );
    expect(String(error)).toContain("did not script");
  });
});
