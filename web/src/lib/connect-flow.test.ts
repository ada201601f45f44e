import { describe, expect, it } from "vitest";
import { fakeFetch, jsonResponse, textResponse } from "../testing/fake-fetch";
import { connectCard, startRun, type ConnectEnv, type SourceAdapter } from "./connect-flow";
import type { AdapterStatus, BackendKind, CardState } from "./connect-sources";

interface Recorder {
  env: ConnectEnv;
  /** Every state the cards went through, and every toast and overlay, in order. */
  log: string[];
  calls: string[];
  current: { value: boolean };
}

interface Setup {
  inHost?: boolean;
  status?: () => Promise<AdapterStatus>;
  ingest?: () => Promise<unknown>;
  pick?: () => Promise<readonly string[] | null>;
  ingestDocuments?: () => Promise<unknown>;
  noAdapter?: boolean;
}

function recorder(setup: Setup = {}): Recorder {
  const log: string[] = [];
  const calls: string[] = [];
  const current = { value: true };
  const adapter = (kind: BackendKind): SourceAdapter => ({
    status: () => {
      calls.push(`${kind} status`);
      return (setup.status ?? (() => Promise.resolve({ canRead: true, error: null })))();
    },
    ingest: (userId) => {
      calls.push(`${kind} ingest ${userId}`);
      return (setup.ingest ?? (() => Promise.resolve({ items_ingested: 1 })))();
    },
  });
  const env: ConnectEnv = {
    inHost: setup.inHost ?? true,
    userId: "u1",
    adapterFor: (kind) => (setup.noAdapter ? null : adapter(kind)),
    pickDocuments: () => {
      calls.push("pick");
      return (setup.pick ?? (() => Promise.resolve(["/a.md"])))();
    },
    ingestDocuments: (userId, paths) => {
      calls.push(`documents ingest ${userId} ${paths.join(",")}`);
      return (setup.ingestDocuments ?? (() => Promise.resolve({})))();
    },
    isCurrent: () => current.value,
    setCard: (id: string, state: CardState) => log.push(`${id}=${state}`),
    showError: (text) => log.push(`toast ${text}`),
    openPermissionOverlay: (id, kind) => log.push(`overlay ${id} ${kind}`),
  };
  return { env, log, calls, current };
}

const ok = <T>(value: T) => () => Promise.resolve(value);
const fail = (reason: unknown) => () => Promise.reject(reason);

describe("connectCard", () => {
  const cases: [name: string, card: string, setup: Setup, log: string[], calls: string[]][] = [
    ["outside the host every card connects without a command", "messages", { inHost: false }, ["toast null", "messages=connecting", "messages=connected"], []],
    ["outside the host documents connect without the picker", "documents", { inHost: false }, ["toast null", "documents=connecting", "documents=connected"], []],
    ["a card without an adapter connects at once", "notes", { noAdapter: true }, ["toast null", "notes=connecting", "notes=connected"], []],
    ["readable: status then ingest", "messages", {}, ["toast null", "messages=connecting", "messages=connected"], ["imessage status", "imessage ingest u1"]],
    ["notes use the text adapter", "notes", {}, ["toast null", "notes=connecting", "notes=connected"], ["text status", "text ingest u1"]],
    [
      "missing source as the host reports it opens the overlay",
      "messages",
      { status: ok({ canRead: false, error: "not_found" }) },
      ["toast null", "messages=connecting", "messages=idle", "overlay messages imessage"],
      ["imessage status"],
    ],
    [
      "permission_denied even when readable opens the overlay",
      "notes",
      { status: ok({ canRead: true, error: "permission_denied" }) },
      ["toast null", "notes=connecting", "notes=idle", "overlay notes text"],
      ["text status"],
    ],
    [
      "readable but not found reports the source missing",
      "messages",
      { status: ok({ canRead: true, error: "not_found" }) },
      ["toast null", "messages=connecting", "toast messages unavailable on this Mac", "messages=idle"],
      ["imessage status"],
    ],
    [
      "an ingest refused for permission opens the overlay",
      "messages",
      { ingest: fail({ kind: "permission_denied" }) },
      ["toast null", "messages=connecting", "messages=idle", "overlay messages imessage"],
      ["imessage status", "imessage ingest u1"],
    ],
    [
      "an ingest failure mentioning Full Disk Access opens the overlay",
      "notes",
      { ingest: fail(new Error("needs full disk access")) },
      ["toast null", "notes=connecting", "notes=idle", "overlay notes text"],
      ["text status", "text ingest u1"],
    ],
    [
      "another ingest failure shows its JSON text",
      "messages",
      { ingest: fail({ kind: "http_error", message: "HTTP 500" }) },
      ["toast null", "messages=connecting", "messages=idle", 'toast {"kind":"http_error","message":"HTTP 500"}'],
      ["imessage status", "imessage ingest u1"],
    ],
    [
      "a failing status shows its text",
      "notes",
      { status: fail("bridge gone") },
      ["toast null", "notes=connecting", "notes=idle", "toast bridge gone"],
      ["text status"],
    ],
    ["picked documents are uploaded", "documents", { pick: ok(["/a.md", "/b.pdf"]) }, ["toast null", "documents=connecting", "documents=connected"], ["pick", "documents ingest u1 /a.md,/b.pdf"]],
    ["a cancelled picker leaves no message", "documents", { pick: ok(null) }, ["toast null", "documents=connecting", "documents=idle"], ["pick"]],
    ["an empty pick is a cancel", "documents", { pick: ok([]) }, ["toast null", "documents=connecting", "documents=idle"], ["pick"]],
    [
      "an upload failure shows its text, permission or not",
      "documents",
      { ingestDocuments: fail({ kind: "permission_denied" }) },
      ["toast null", "documents=connecting", 'toast {"kind":"permission_denied"}', "documents=idle"],
      ["pick", "documents ingest u1 /a.md"],
    ],
    [
      "a picker failure shows its message",
      "documents",
      { pick: fail(new Error("dialog busy")) },
      ["toast null", "documents=connecting", "toast dialog busy", "documents=idle"],
      ["pick"],
    ],
  ];
  it.each(cases)("%s", async (_name, card, setup, log, calls) => {
    const r = recorder(setup);
    await connectCard(card, r.env);
    expect(r.log).toEqual(log);
    expect(r.calls).toEqual(calls);
  });

  it("drops answers that arrive after the page went away", async () => {
    let answer!: (status: AdapterStatus) => void;
    const r = recorder({ status: () => new Promise((done) => (answer = done)) });
    const running = connectCard("messages", r.env);
    r.current.value = false;
    answer({ canRead: true, error: null });
    await running;
    expect(r.log).toEqual(["toast null", "messages=connecting"]);
    expect(r.calls).toEqual(["imessage status"]);
  });
});

describe("startRun", () => {
  it("posts the run body as JSON and answers the job id", async () => {
    const fake = fakeFetch();
    const started = startRun(fake.fetch, "a b/c");
    await Promise.resolve();
    const [request] = fake.requests;
    expect(request!.input).toBe("http://127.0.0.1:8000/v1/users/a%20b%2Fc/runs");
    expect(request!.init.method).toBe("POST");
    expect(request!.init.headers).toEqual({ "content-type": "application/json" });
    expect(request!.init.body).toBe('{"skip_eval":true,"skip_deploy":false}');
    request!.answer(jsonResponse({ job_id: "j/1" }));
    await expect(started).resolves.toBe("j/1");
  });

  const failures: [name: string, response: Response, message: string][] = [
    ["a non-OK answer", textResponse("boom", 500, "text/plain"), "HTTP 500: boom"],
    ["an empty non-OK answer", textResponse("", 404, "text/plain"), "HTTP 404: "],
    ["an answer without a job id", jsonResponse({ status: "queued" }), "the answer has no job_id"],
    ["an empty job id", jsonResponse({ job_id: "" }), "the answer has no job_id"],
  ];
  it.each(failures)("fails on %s", async (_name, response, message) => {
    const started = startRun(() => Promise.resolve(response), "u");
    await expect(started).rejects.toThrow(message);
  });

  it("takes a numeric job id as its digits", async () => {
    await expect(startRun(() => Promise.resolve(jsonResponse({ job_id: 42 })), "u")).resolves.toBe("42");
  });
});
