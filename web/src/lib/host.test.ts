import { afterEach, describe, expect, it } from "vitest";
import { installFakeHost, type FakeHost } from "../testing/fake-host";
import { pickDocuments, pickedPaths } from "./document-picker";
import { HOST_API_GLOBAL, HOST_BRIDGE_GLOBAL, HOST_FLAG_GLOBAL, HOST_META_GLOBAL, isInHost, NOT_IN_HOST } from "./host";
import * as bridge from "./host-bridge";
import { HOST_COMMAND, hostErrorText, isCommandError } from "./host-commands";

let host: FakeHost | undefined;
afterEach(() => {
  host?.uninstall();
  host = undefined;
});

describe("isInHost", () => {
  const cases: [name: string, scope: Record<string, unknown>, expected: boolean][] = [
    ["plain browser", {}, false],
    ["bridge object", { [HOST_BRIDGE_GLOBAL]: { invoke: () => Promise.resolve() } }, true],
    ["public API object", { [HOST_API_GLOBAL]: {} }, true],
    ["metadata object", { [HOST_META_GLOBAL]: { version: "1" } }, true],
    ["host flag true", { [HOST_FLAG_GLOBAL]: true }, true],
    ["host flag truthy but not true", { [HOST_FLAG_GLOBAL]: "yes" }, false],
    ["bridge name holding a text", { [HOST_BRIDGE_GLOBAL]: "x" }, false],
    ["bridge name holding null", { [HOST_BRIDGE_GLOBAL]: null }, false],
  ];
  it.each(cases)("%s", (_name, scope, expected) => {
    expect(isInHost(scope)).toBe(expected);
  });

  it("reads the page's global scope by default", () => {
    expect(isInHost()).toBe(false);
    host = installFakeHost();
    expect(isInHost()).toBe(true);
  });
});

describe("host bridge", () => {
  const cases: [name: string, call: () => Promise<unknown>, command: string, args: unknown][] = [
    ["imessage status", () => bridge.sourceStatus(HOST_COMMAND.imessageStatus), "imessage_status", undefined],
    ["mail status", () => bridge.sourceStatus(HOST_COMMAND.mailStatus), "mail_status", undefined],
    ["notes status", () => bridge.sourceStatus(HOST_COMMAND.notesStatus), "notes_status", undefined],
    ["imessage ingest without limit", () => bridge.ingestSource(HOST_COMMAND.ingestImessage, "u1"), "ingest_imessage", { userId: "u1" }],
    ["imessage ingest with limit", () => bridge.ingestSource(HOST_COMMAND.ingestImessage, "u1", 5), "ingest_imessage", { userId: "u1", limit: 5 }],
    ["mail ingest", () => bridge.ingestSource(HOST_COMMAND.ingestMail, "u2"), "ingest_mail", { userId: "u2" }],
    ["notes ingest", () => bridge.ingestSource(HOST_COMMAND.ingestNotes, ""), "ingest_notes", { userId: "" }],
    [
      "documents upload",
      () => bridge.uploadDocuments(HOST_COMMAND.ingestDocuments, "u3", ["/a.pdf", "/b c.md"]),
      "ingest_documents",
      { userId: "u3", paths: ["/a.pdf", "/b c.md"] },
    ],
    ["openFullDiskAccessSettings", () => bridge.openFullDiskAccessSettings(), "open_full_disk_access_settings", undefined],
  ];

  it.each(cases)("%s sends its command and answers with the result", async (_name, call, command, args) => {
    host = installFakeHost((cmd) => Promise.resolve({ answered: cmd }));
    const result = await call();
    expect(host.calls).toHaveLength(1);
    const sent = host.calls[0]!;
    expect(sent.command).toBe(command);
    expect(sent.args).toEqual(args);
    // No arguments at all for the commands that take none, and no "limit" key unless given.
    expect(sent.argCount).toBe(args === undefined ? 0 : 1);
    expect(Object.keys((sent.args as object | undefined) ?? {})).toEqual(Object.keys((args as object | undefined) ?? {}));
    if (command !== "open_full_disk_access_settings") expect(result).toEqual({ answered: command });
  });

  it.each(cases.filter(([, , command]) => command !== "open_full_disk_access_settings"))(
    "%s fails outside the host before calling",
    async (_name, call) => {
      await expect(call()).rejects.toThrow(NOT_IN_HOST);
    },
  );

  it("opening the settings outside the host does nothing and succeeds", async () => {
    await expect(bridge.openFullDiskAccessSettings()).resolves.toBeUndefined();
  });

  const rejections: [name: string, reason: unknown][] = [
    ["CommandError without message", { kind: "permission_denied" }],
    ["CommandError with message", { kind: "http_error", message: "backend 500 Internal Server Error: x" }],
    ["text", "invalid args for ingest_notes: missing field `userId`"],
  ];
  it.each(rejections)("passes a rejection through unchanged: %s", async (_name, reason) => {
    host = installFakeHost(() => Promise.reject(reason));
    await expect(bridge.ingestSource(HOST_COMMAND.ingestNotes, "u")).rejects.toEqual(reason);
  });

  it("turns a bridge that throws instead of rejecting into a rejection", async () => {
    host = installFakeHost(() => {
      throw new Error("bridge gone");
    });
    await expect(bridge.sourceStatus(HOST_COMMAND.notesStatus)).rejects.toThrow("bridge gone");
  });
});

describe("document picker", () => {
  it("asks the shell's open dialog for several documents", async () => {
    host = installFakeHost(() => Promise.resolve(["/Users/a/x.pdf"]));
    expect(await pickDocuments()).toEqual(["/Users/a/x.pdf"]);
    expect(host.calls).toEqual([
      {
        command: "plugin:dialog|open",
        args: { multiple: true, filters: [{ name: "Documents", extensions: ["pdf", "docx", "txt", "md"] }] },
        argCount: 1,
      },
    ]);
  });

  const answers: [name: string, answer: unknown, picked: unknown, paths: string[]][] = [
    ["cancel", null, null, []],
    ["nothing at all", undefined, null, []],
    ["one path", "/a.md", "/a.md", ["/a.md"]],
    ["several paths", ["/a.md", "/b.txt"], ["/a.md", "/b.txt"], ["/a.md", "/b.txt"]],
    ["list with junk", ["/a.md", 3, null], ["/a.md"], ["/a.md"]],
    ["unexpected object", { path: "/a" }, null, []],
  ];
  it.each(answers)("answer: %s", async (_name, answer, picked, paths) => {
    host = installFakeHost(() => Promise.resolve(answer));
    const result = await pickDocuments();
    expect(result).toEqual(picked);
    expect(pickedPaths(result)).toEqual(paths);
  });

  it("is not offered outside the host", async () => {
    await expect(pickDocuments()).rejects.toThrow(NOT_IN_HOST);
  });
});

describe("host error values", () => {
  const cases: [name: string, reason: unknown, isError: boolean, text: string][] = [
    ["kind only", { kind: "not_found" }, true, "not_found"],
    ["kind and message", { kind: "read_error", message: "chat.db: Permission denied" }, true, "chat.db: Permission denied"],
    ["unknown kind", { kind: "weird", message: "m" }, false, "Something went wrong"],
    ["message not a text", { kind: "internal", message: 3 }, false, "Something went wrong"],
    ["shell text", "unknown command", false, "unknown command"],
    ["Error", new Error("not running in the desktop host"), false, "not running in the desktop host"],
    ["nothing", undefined, false, "Something went wrong"],
  ];
  it.each(cases)("%s", (_name, reason, isError, text) => {
    expect(isCommandError(reason)).toBe(isError);
    expect(hostErrorText(reason)).toBe(text);
  });
});
