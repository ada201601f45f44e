import { afterEach, describe, expect, it, vi } from "vitest";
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
import type { MeQuestion } from "./chat-exports";
import { SOURCES, sourceById, type CommandSource, type ExportsSource, type PickerSource } from "./sources";

// The Linux build's pages: they have the Mail and Chats cards.
vi.mock("./build-settings", async (original) => ({ ...(await original<typeof import("./build-settings")>()), PLATFORM: "linux" }));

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
  pickExports?: () => Promise<readonly string[] | null>;
  inspect?: () => Promise<unknown>;
  ingestExports?: () => Promise<unknown>;
  /** The answer to "Which one is you?" (default: the preselected name). */
  me?: (question: MeQuestion) => string | null;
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
      pickExports: () => {
        calls.push("pick exports");
        return (setup.pickExports ?? (() => Promise.resolve(["/x/a.txt"])))();
      },
      inspect: (source, paths) => {
        calls.push(`${source.reading.inspect} ${paths.join(",")}`);
        return (setup.inspect ?? (() => Promise.resolve({ files: [] })))();
      },
      ingestExports: (source, userId, paths, me) => {
        calls.push(`${source.reading.ingest} ${userId} ${paths.join(",")} me=${me}`);
        return (setup.ingestExports ?? (() => Promise.resolve({ items_ingested: 1 })))();
      },
      openFullDiskAccessSettings: () => Promise.resolve(),
    },
    isCurrent: () => current.value,
    setCard: (id: string, state: CardState) => log.push(`${id}=${state}`),
    showError: (text) => log.push(`toast ${text}`),
    openPermissionOverlay: (source) => log.push(`overlay ${source.id} ${source.reading.overlayWording}`),
    askWhoIsMe: (question) => {
      log.push(`ask ${question.candidates.map((c) => `${c.name}:${c.messages}`).join(" ")} [${question.preselected}]`);
      return Promise.resolve(setup.me ? setup.me(question) : question.preselected);
    },
    showNote: (text) => log.push(`note ${text}`),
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
      ["toast null", "messages=connecting", "toast messages unavailable on this computer", "messages=idle"],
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

const chat = (name: string, participants: [string, number][], userMessages: number | null = null) => ({
  name,
  messages: participants.reduce((sum, [, n]) => sum + n, 0) + (userMessages ?? 0),
  participants: participants.map(([who, messages]) => ({ name: who, messages })),
  user_messages: userMessages,
});
const file = (path: string, format: string | null, chats: unknown[], error: string | null = null) => ({ path, format, chats, error });
const notExport = "x.pdf: not a chat export (a WhatsApp .txt or .zip, a Telegram result.json or a Messages chat.db)";

describe("connectCard on the Chats card", () => {
  const picked = ["/x/Bob.txt", "/x/Cy.txt", "/x/result.json"];
  const twoWhatsAppAndTelegram = {
    files: [
      file("/x/Bob.txt", "whatsapp", [chat("Bob", [["Bob", 12], ["Ann Example", 10]])]),
      file("/x/Cy.txt", "whatsapp", [chat("Cy", [["Ann Example", 4], ["Cy", 30]])]),
      file("/x/result.json", "telegram", [chat("Dee", [["Dee", 3], ["Ann Example", 2]])]),
    ],
  };
  const cases: [name: string, setup: Setup, log: string[], calls: string[]][] = [
    [
      "the name in every chat is preselected, the list most messages first; the answer goes in as me",
      { pickExports: ok(picked), inspect: ok(twoWhatsAppAndTelegram) },
      ["toast null", "chats=connecting", "ask Cy:30 Ann Example:16 Bob:12 Dee:3 [Ann Example]", "note 61 messages from 3 chats read.", "chats=connected"],
      ["pick exports", `inspect_chat_exports ${picked.join(",")}`, `ingest_chat_exports u1 ${picked.join(",")} me=Ann Example`],
    ],
    [
      "the user may pick another name than the preselected one",
      { pickExports: ok(picked), inspect: ok(twoWhatsAppAndTelegram), me: () => "Bob" },
      ["toast null", "chats=connecting", "ask Cy:30 Ann Example:16 Bob:12 Dee:3 [Ann Example]", "note 61 messages from 3 chats read.", "chats=connected"],
      ["pick exports", `inspect_chat_exports ${picked.join(",")}`, `ingest_chat_exports u1 ${picked.join(",")} me=Bob`],
    ],
    [
      "equal counts are in name order; the one name in both chats is preselected",
      {
        pickExports: ok(["/x/a.txt", "/x/b.txt"]),
        inspect: ok({ files: [file("/x/a.txt", "whatsapp", [chat("A", [["Al", 2], ["Bo", 1]])]), file("/x/b.txt", "whatsapp", [chat("B", [["Cy", 1], ["Bo", 1]])])] }),
      },
      ["toast null", "chats=connecting", "ask Al:2 Bo:2 Cy:1 [Bo]", "note 5 messages from 2 chats read.", "chats=connected"],
      ["pick exports", "inspect_chat_exports /x/a.txt,/x/b.txt", "ingest_chat_exports u1 /x/a.txt,/x/b.txt me=Bo"],
    ],
    [
      "one chat named after the other person: the other sender is chosen",
      {
        pickExports: ok(["/x/WhatsApp Chat with Ines Park.txt"]),
        inspect: ok({ files: [file("/x/WhatsApp Chat with Ines Park.txt", "whatsapp", [chat("Ines Park", [["Ines Park", 9], ["Maren Holt", 9]])])] }),
      },
      ["toast null", "chats=connecting", "ask Ines Park:9 Maren Holt:9 [Maren Holt]", "note 18 messages from 1 chat read.", "chats=connected"],
      ["pick exports", "inspect_chat_exports /x/WhatsApp Chat with Ines Park.txt", "ingest_chat_exports u1 /x/WhatsApp Chat with Ines Park.txt me=Maren Holt"],
    ],
    [
      "two names in every chat: nothing preselected",
      {
        pickExports: ok(["/x/g.json"]),
        inspect: ok({ files: [file("/x/g.json", "telegram", [chat("Climbing", [["Al", 5], ["Bo", 3]]), chat("Saved Messages", [["Al", 1], ["Bo", 1]])])] }),
        me: () => "Bo",
      },
      ["toast null", "chats=connecting", "ask Al:6 Bo:4 [null]", "note 10 messages from 2 chats read.", "chats=connected"],
      ["pick exports", "inspect_chat_exports /x/g.json", "ingest_chat_exports u1 /x/g.json me=Bo"],
    ],
    [
      "no name in every chat: nothing preselected, the user's choice goes in",
      {
        pickExports: ok(["/x/a.txt", "/x/b.txt"]),
        inspect: ok({ files: [file("/x/a.txt", "whatsapp", [chat("A", [["Al", 2], ["Bo", 1]])]), file("/x/b.txt", "whatsapp", [chat("B", [["Cy", 1], ["Di", 1]])])] }),
        me: () => "Al",
      },
      ["toast null", "chats=connecting", "ask Al:2 Bo:1 Cy:1 Di:1 [null]", "note 5 messages from 2 chats read.", "chats=connected"],
      ["pick exports", "inspect_chat_exports /x/a.txt,/x/b.txt", "ingest_chat_exports u1 /x/a.txt,/x/b.txt me=Al"],
    ],
    [
      "cancelling the question ingests nothing",
      { pickExports: ok(picked), inspect: ok(twoWhatsAppAndTelegram), me: () => null },
      ["toast null", "chats=connecting", "ask Cy:30 Ann Example:16 Bob:12 Dee:3 [Ann Example]", "chats=idle"],
      ["pick exports", `inspect_chat_exports ${picked.join(",")}`],
    ],
    [
      "a chat.db alone marks the user itself: no question, me is empty",
      { pickExports: ok(["/x/chat.db"]), inspect: ok({ files: [file("/x/chat.db", "imessage", [chat("Bob & me", [["+15550100", 3]], 2)])] }) },
      ["toast null", "chats=connecting", "note 5 messages from 1 chat read.", "chats=connected"],
      ["pick exports", "inspect_chat_exports /x/chat.db", "ingest_chat_exports u1 /x/chat.db me="],
    ],
    [
      "a file that is none of the formats is named and left out; the others go in",
      {
        pickExports: ok(["/x/x.pdf", "/x/Bob.txt"]),
        inspect: ok({ files: [file("/x/x.pdf", null, [], notExport), file("/x/Bob.txt", "whatsapp", [chat("Bob", [["Bob", 1], ["Ann", 1]])])] }),
        me: () => "Ann",
      },
      ["toast null", "chats=connecting", `toast ${notExport}`, "ask Ann:1 Bob:1 [Ann]", "note 2 messages from 1 chat read.", "chats=connected"],
      ["pick exports", "inspect_chat_exports /x/x.pdf,/x/Bob.txt", "ingest_chat_exports u1 /x/Bob.txt me=Ann"],
    ],
    [
      "only files of no format: their lines, and the card stays idle",
      { pickExports: ok(["/x/x.pdf"]), inspect: ok({ files: [file("/x/x.pdf", null, [], notExport)] }) },
      ["toast null", "chats=connecting", `toast ${notExport}`, "chats=idle"],
      ["pick exports", "inspect_chat_exports /x/x.pdf"],
    ],
    [
      "a recognised file that could not be read is named too",
      { pickExports: ok(["/x/a.zip"]), inspect: ok({ files: [file("/x/a.zip", "whatsapp", [], "a.zip: not a complete zip archive")] }) },
      ["toast null", "chats=connecting", "toast a.zip: not a complete zip archive", "chats=idle"],
      ["pick exports", "inspect_chat_exports /x/a.zip"],
    ],
    [
      "a cancelled picker asks nothing",
      { pickExports: ok(null) },
      ["toast null", "chats=connecting", "chats=idle"],
      ["pick exports"],
    ],
    [
      "a failed ingest shows the host's error",
      {
        pickExports: ok(["/x/Bob.txt"]),
        inspect: ok({ files: [file("/x/Bob.txt", "whatsapp", [chat("Bob", [["Bob", 1], ["Ann", 1]])])] }),
        ingestExports: fail({ kind: "read_error", message: "Bob.txt: gone" }),
      },
      ["toast null", "chats=connecting", "ask Ann:1 Bob:1 [Ann]", 'toast {"kind":"read_error","message":"Bob.txt: gone"}', "chats=idle"],
      ["pick exports", "inspect_chat_exports /x/Bob.txt", "ingest_chat_exports u1 /x/Bob.txt me=Ann"],
    ],
  ];
  it.each(cases)("%s", async (_name, setup, log, calls) => {
    const r = recorder(setup);
    await connectCard("chats", r.env);
    expect(r.log).toEqual(log);
    expect(r.calls).toEqual(calls);
  });

  it("sends the three commands through the host bridge with the chat filter", async () => {
    const host = installFakeHost((command) =>
      Promise.resolve(command === "plugin:dialog|open" ? ["/x/chat.db"] : command === "inspect_chat_exports" ? { files: [] } : {}),
    );
    const sources = windowSourceHost();
    const source = sourceById("chats") as ExportsSource;
    const paths = await sources.pickExports();
    await sources.inspect(source, paths!);
    await sources.ingestExports(source, "u1", paths!, "Ann");
    expect(host.calls.map((call) => [call.command, call.args])).toEqual([
      ["plugin:dialog|open", { multiple: true, filters: [{ name: "Chat exports", extensions: ["txt", "zip", "json", "db"] }] }],
      ["inspect_chat_exports", { paths: ["/x/chat.db"] }],
      ["ingest_chat_exports", { userId: "u1", paths: ["/x/chat.db"], me: "Ann" }],
    ]);
    host.uninstall();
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
