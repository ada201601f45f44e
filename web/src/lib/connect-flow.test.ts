import { afterEach, describe, expect, it } from "vitest";
import { fakeFetch, jsonResponse, textResponse } from "../testing/fake-fetch";
import { installFakeHost, type FakeHost } from "../testing/fake-host";
import {
  carriesFiles,
  connectCard,
  droppedPaths,
  onFirstUse,
  startRun,
  windowSourceHost,
  type ConnectEnv,
  type DocumentChoice,
} from "./connect-flow";
import type { AdapterStatus, CardState } from "./connect-state";
import { NOT_IN_HOST } from "./host";
import { SOURCES, sourceById, type CommandSource, type PickerSource } from "./sources";

interface Recorder {
  env: ConnectEnv;
  /** Every state the cards went through, and every toast and overlay, in order. */
  log: string[];
  /** Every host command sent, with the user id and paths where they go. */
  calls: string[];
  current: { value: boolean };
}

interface Setup {
  inHost?: boolean;
  status?: () => Promise<AdapterStatus>;
  ingest?: () => Promise<unknown>;
  pick?: () => Promise<readonly string[] | null>;
  upload?: () => Promise<unknown>;
}

function recorder(setup: Setup = {}): Recorder {
  const log: string[] = [];
  const calls: string[] = [];
  const current = { value: true };
  const env: ConnectEnv = {
    inHost: setup.inHost ?? true,
    userId: "u1",
    host: {
      status: (source) => {
        calls.push(source.reading.status);
        return (setup.status ?? (() => Promise.resolve({ canRead: true, error: null })))();
      },
      ingest: (source, userId) => {
        calls.push(`${source.reading.ingest} ${userId}`);
        return (setup.ingest ?? (() => Promise.resolve({ items_ingested: 1 })))();
      },
      pickDocuments: (folders) => {
        calls.push(folders ? "pick folders" : "pick");
        return (setup.pick ?? (() => Promise.resolve(["/a.md"])))();
      },
      upload: (source, userId, paths) => {
        calls.push(`${source.reading.upload} ${userId} ${paths.join(",")}`);
        return (setup.upload ?? (() => Promise.resolve({})))();
      },
      openFullDiskAccessSettings: () => Promise.resolve(),
    },
    isCurrent: () => current.value,
    setCard: (id: string, state: CardState) => log.push(`${id}=${state}`),
    showError: (text) => log.push(`toast ${text}`),
    openPermissionOverlay: (source) => log.push(`overlay ${source.id} ${source.reading.overlayWording}`),
  };
  return { env, log, calls, current };
}

const ok = <T>(value: T) => () => Promise.resolve(value);
const fail = (reason: unknown) => () => Promise.reject(reason);

describe("connectCard", () => {
  const cases: [name: string, card: string, setup: Setup, log: string[], calls: string[]][] = [
    ["outside the host every card connects without a command", "messages", { inHost: false }, ["toast null", "messages=connecting", "messages=connected"], []],
    ["outside the host documents connect without the picker", "documents", { inHost: false }, ["toast null", "documents=connecting", "documents=connected"], []],
    ["an id the table does not know connects at once", "fax", {}, ["toast null", "fax=connecting", "fax=connected"], []],
    ["readable: status then ingest", "messages", {}, ["toast null", "messages=connecting", "messages=connected"], ["imessage_status", "ingest_imessage u1"]],
    ["notes use the notes commands", "notes", {}, ["toast null", "notes=connecting", "notes=connected"], ["notes_status", "ingest_notes u1"]],
    [
      "missing source as the host reports it opens the overlay",
      "messages",
      { status: ok({ canRead: false, error: "not_found" }) },
      ["toast null", "messages=connecting", "messages=idle", "overlay messages your messages"],
      ["imessage_status"],
    ],
    [
      "permission_denied even when readable opens the overlay",
      "notes",
      { status: ok({ canRead: true, error: "permission_denied" }) },
      ["toast null", "notes=connecting", "notes=idle", "overlay notes your notes"],
      ["notes_status"],
    ],
    [
      "readable but not found reports the source missing",
      "messages",
      { status: ok({ canRead: true, error: "not_found" }) },
      ["toast null", "messages=connecting", "toast messages unavailable on this Mac", "messages=idle"],
      ["imessage_status"],
    ],
    [
      "an ingest refused for permission opens the overlay",
      "messages",
      { ingest: fail({ kind: "permission_denied" }) },
      ["toast null", "messages=connecting", "messages=idle", "overlay messages your messages"],
      ["imessage_status", "ingest_imessage u1"],
    ],
    [
      "an ingest failure mentioning Full Disk Access opens the overlay",
      "notes",
      { ingest: fail(new Error("needs full disk access")) },
      ["toast null", "notes=connecting", "notes=idle", "overlay notes your notes"],
      ["notes_status", "ingest_notes u1"],
    ],
    [
      "another ingest failure shows its JSON text",
      "messages",
      { ingest: fail({ kind: "http_error", message: "HTTP 500" }) },
      ["toast null", "messages=connecting", "messages=idle", 'toast {"kind":"http_error","message":"HTTP 500"}'],
      ["imessage_status", "ingest_imessage u1"],
    ],
    [
      "a failing status shows its text",
      "notes",
      { status: fail("bridge gone") },
      ["toast null", "notes=connecting", "notes=idle", "toast bridge gone"],
      ["notes_status"],
    ],
    ["picked documents are uploaded", "documents", { pick: ok(["/a.md", "/b.pdf"]) }, ["toast null", "documents=connecting", "documents=connected"], ["pick", "ingest_documents u1 /a.md,/b.pdf"]],
    ["a cancelled picker leaves no message", "documents", { pick: ok(null) }, ["toast null", "documents=connecting", "documents=idle"], ["pick"]],
    ["an empty pick is a cancel", "documents", { pick: ok([]) }, ["toast null", "documents=connecting", "documents=idle"], ["pick"]],
    [
      "an upload failure shows its text, permission or not",
      "documents",
      { upload: fail({ kind: "permission_denied" }) },
      ["toast null", "documents=connecting", 'toast {"kind":"permission_denied"}', "documents=idle"],
      ["pick", "ingest_documents u1 /a.md"],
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

  it.each<[string, DocumentChoice, string[]]>([
    ["the folder dialog's folders are uploaded", { pick: "folders" }, ["pick folders", "ingest_documents u1 /a.md"]],
    ["dropped files and folders are uploaded without a dialog", { dropped: ["/w/Writing", "/w/x.pdf"] }, ["ingest_documents u1 /w/Writing,/w/x.pdf"]],
    ["an empty drop uploads nothing", { dropped: [] }, []],
  ])("%s", async (_name, choice, calls) => {
    const r = recorder();
    await connectCard("documents", r.env, choice);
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
    expect(r.calls).toEqual(["imessage_status"]);
  });
});

describe("windowSourceHost", () => {
  let host: FakeHost | undefined;
  afterEach(() => {
    host?.uninstall();
    host = undefined;
  });

  // The commands each source sends, written out rather than read from the table.
  const commandSources: [id: string, status: string, ingest: string][] = [
    ["messages", "imessage_status", "ingest_imessage"],
    ["notes", "notes_status", "ingest_notes"],
    ["mail", "mail_status", "ingest_mail"],
  ];
  it.each(commandSources)("%s: %s without arguments, then %s with the user id only", async (id, status, ingest) => {
    host = installFakeHost((command) =>
      Promise.resolve(command === status ? { chat_db_exists: true, can_read: true, message_count: 2, error: null } : { items_ingested: 2 }),
    );
    const sources = windowSourceHost();
    const source = sourceById(id) as CommandSource;
    await expect(sources.status(source)).resolves.toEqual({ canRead: true, error: null });
    await expect(sources.ingest(source, "u1")).resolves.toEqual({ items_ingested: 2 });
    expect(host.calls).toEqual([
      { command: status, args: undefined, argCount: 0 },
      { command: ingest, args: { userId: "u1" }, argCount: 1 },
    ]);
  });

  it("covers every source the table reads by commands", () => {
    const ids = SOURCES.filter((source) => source.reading.by === "commands").map((source) => source.id);
    expect(ids.sort()).toEqual(commandSources.map(([id]) => id).sort());
  });

  it("picks documents and uploads them with ingest_documents", async () => {
    host = installFakeHost((command) => Promise.resolve(command === "plugin:dialog|open" ? "/d/a.md" : { items_ingested: 1 }));
    const sources = windowSourceHost();
    const paths = await sources.pickDocuments(false);
    expect(paths).toEqual(["/d/a.md"]);
    await sources.upload(sourceById("documents") as PickerSource, "u1", paths!);
    expect(host.calls.map((call) => call.command)).toEqual(["plugin:dialog|open", "ingest_documents"]);
    expect(host.calls[1]!.args).toEqual({ userId: "u1", paths: ["/d/a.md"] });
  });

  it("answers a cancelled picker with null", async () => {
    host = installFakeHost(() => Promise.resolve(null));
    await expect(windowSourceHost().pickDocuments(false)).resolves.toBeNull();
  });

  it("fails outside the host without calling anything, but opening the settings succeeds", async () => {
    const sources = windowSourceHost();
    await expect(sources.status(sourceById("notes") as CommandSource)).rejects.toThrow(NOT_IN_HOST);
    await expect(sources.pickDocuments(false)).rejects.toThrow(NOT_IN_HOST);
    await expect(sources.openFullDiskAccessSettings()).resolves.toBeUndefined();
  });

  it("takes a press on the Notes card to notes_status and ingest_notes", async () => {
    host = installFakeHost((command) =>
      Promise.resolve(command === "notes_status" ? { chat_db_exists: true, can_read: true, message_count: 1, error: null } : {}),
    );
    const r = recorder();
    await connectCard("notes", { ...r.env, host: windowSourceHost() });
    expect(host.calls.map((call) => [call.command, call.args])).toEqual([
      ["notes_status", undefined],
      ["ingest_notes", { userId: "u1" }],
    ]);
    expect(r.log).toEqual(["toast null", "notes=connecting", "notes=connected"]);
  });
});

describe("onFirstUse", () => {
  it("loads once for every caller", async () => {
    let loads = 0;
    const load = onFirstUse(() => Promise.resolve({ serial: ++loads }));
    const [a, b] = await Promise.all([load(), load()]);
    expect(a).toBe(b);
    expect(await load()).toBe(a);
    expect(loads).toBe(1);
  });

  it("forgets a failed load so that the next call tries again", async () => {
    let loads = 0;
    const load = onFirstUse(() => (++loads === 1 ? Promise.reject(new Error("offline")) : Promise.resolve("module")));
    await expect(load()).rejects.toThrow("offline");
    await expect(load()).resolves.toBe("module");
    expect(loads).toBe(2);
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

describe("drops", () => {
  it.each<[string, unknown, string[]]>([
    ["the paths of the window's event", { paths: ["/a", "/b c"] }, ["/a", "/b c"]],
    ["strings only", { paths: ["/a", 3, null, ""] }, ["/a"]],
    ["no paths", { paths: "/a" }, []],
    ["no detail", null, []],
  ])("droppedPaths: %s", (_name, detail, expected) => {
    expect(droppedPaths(new CustomEvent("qnl-host-drop", { detail }))).toEqual(expected);
  });

  it.each<[string[] | null, boolean]>([
    [["Files"], true],
    [["text/uri-list", "Files"], true],
    [["text/plain"], false],
    [null, false],
  ])("carriesFiles(%j) is %s", (types, expected) => {
    expect(carriesFiles(types === null ? null : { types })).toBe(expected);
  });
});
