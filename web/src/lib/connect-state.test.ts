import { describe, expect, it } from "vitest";
import {
  adapterStatus,
  connectedCount,
  connectedFromBreakdown,
  curateUrl,
  failureText,
  footerText,
  isGrant,
  isPermissionFailure,
  mergePreloaded,
  needsPermission,
} from "./connect-state";

describe("connectedFromBreakdown", () => {
  const cases: [name: string, body: unknown, ids: string[]][] = [
    ["every known kind", { raw_source_breakdown: ["imessage", "text", "email_mbox", "document"].map((kind) => ({ kind, item_count: 1 })) }, ["messages", "notes", "mail", "documents"]],
    ["aliases map to one id", { raw_source_breakdown: [{ kind: "notes", item_count: 2 }, { kind: "text", item_count: 3 }, { kind: "documents", item_count: 1 }, { kind: "email", item_count: 9 }] }, ["notes", "documents", "mail"]],
    ["only email connects the hidden mail", { raw_source_breakdown: [{ kind: "email", item_count: 4 }] }, ["mail"]],
    ["a count of 0 connects nothing", { raw_source_breakdown: [{ kind: "imessage", item_count: 0 }] }, []],
    ["a missing count is 0", { raw_source_breakdown: [{ kind: "imessage" }] }, []],
    ["a count that is not a number is 0", { raw_source_breakdown: [{ kind: "imessage", item_count: "5" }, { kind: "text", item_count: null }] }, []],
    ["a negative or NaN-like count connects nothing", { raw_source_breakdown: [{ kind: "imessage", item_count: -1 }] }, []],
    ["unknown and inherited kinds are ignored", { raw_source_breakdown: [{ kind: "fax", item_count: 1 }, { kind: "constructor", item_count: 1 }, { kind: "__proto__", item_count: 1 }] }, []],
    ["malformed entries are skipped", { raw_source_breakdown: [null, 3, "imessage", { kind: 7, item_count: 1 }, { kind: "text", item_count: 1 }] }, ["notes"]],
    ["no breakdown", { status: "ok" }, []],
    ["breakdown not a list", { raw_source_breakdown: { kind: "imessage", item_count: 1 } }, []],
    ["body not an object", "imessage", []],
    ["null body", null, []],
  ];
  it.each(cases)("%s", (_name, body, ids) => {
    expect(connectedFromBreakdown(body)).toEqual(ids);
  });
});

describe("mergePreloaded", () => {
  it("adds preloaded ids as connected while the user's own states win", () => {
    const merged = mergePreloaded({ messages: "idle", notes: "connecting" }, ["messages", "notes", "mail"]);
    expect(merged).toEqual({ messages: "idle", notes: "connecting", mail: "connected" });
  });

  it("keeps the very same map when nothing was preloaded", () => {
    const states = { notes: "connected" } as const;
    expect(mergePreloaded(states, [])).toBe(states);
  });
});

describe("counting", () => {
  it.each([
    [{}, 0, "Connect at least one to continue."],
    [{ messages: "connecting", notes: "idle" }, 0, "Connect at least one to continue."],
    [{ mail: "connected" }, 1, "1 connected."],
    [{ messages: "connected", notes: "connected", documents: "connecting", mail: "connected" }, 3, "3 connected."],
  ] as const)("%j → %d", (states, count, text) => {
    expect(connectedCount(states)).toBe(count);
    expect(footerText(connectedCount(states))).toBe(text);
  });
});

describe("failures", () => {
  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;
  const cases: [name: string, reason: unknown, text: string, permission: boolean][] = [
    ["a text as it is", "disk on fire", "disk on fire", false],
    ["an Error's message", new Error("Failed to fetch"), "Failed to fetch", false],
    ["a CommandError as JSON", { kind: "read_error", message: "bad page" }, '{"kind":"read_error","message":"bad page"}', false],
    ["not_found as JSON", { kind: "not_found" }, '{"kind":"not_found"}', false],
    ["permission_denied kind", { kind: "permission_denied" }, '{"kind":"permission_denied"}', true],
    ["text permission_denied", "Permission_Denied while copying", "Permission_Denied while copying", true],
    ["text permission denied", "read error: PERMISSION DENIED", "read error: PERMISSION DENIED", true],
    ["message mentions full disk access", { kind: "read_error", message: "grant Full Disk Access first" }, '{"kind":"read_error","message":"grant Full Disk Access first"}', true],
    ["Error mentioning permission", new Error("open: permission denied"), "open: permission denied", true],
    ["permission without denied", "permission granted", "permission granted", false],
    ["permission-denied with a dash", "permission-denied", "permission-denied", false],
    ["null", null, "null", false],
    ["undefined", undefined, "undefined", false],
    ["a cycle", cyclic, "[object Object]", false],
  ];
  it.each(cases)("%s", (_name, reason, text, permission) => {
    expect(failureText(reason)).toBe(text);
    expect(isPermissionFailure(reason)).toBe(permission);
  });
});

describe("status reading", () => {
  const cases: [name: string, answer: unknown, permission: boolean, grant: boolean][] = [
    ["readable", { chat_db_exists: true, can_read: true, message_count: 3, error: null }, false, true],
    ["missing source as the host reports it", { chat_db_exists: false, can_read: false, message_count: null, error: "not_found" }, true, false],
    ["scripted readable but not found", { can_read: true, error: "not_found" }, false, false],
    ["permission denied though readable", { can_read: true, error: "permission_denied" }, true, false],
    ["other error", { can_read: false, error: "error:disk" }, true, false],
    ["can_read not a boolean", { can_read: "yes", error: null }, true, false],
    ["not an object", "pong", true, false],
  ];
  it.each(cases)("%s", (_name, answer, permission, grant) => {
    const status = adapterStatus(answer);
    expect(needsPermission(status)).toBe(permission);
    expect(isGrant(status)).toBe(grant);
  });
});

describe("curateUrl", () => {
  it.each([
    ["job-1", "u1", "/curate?job=job-1&user=u1"],
    ["a&b=c", "x y/z?", "/curate?job=a%26b%3Dc&user=x%20y%2Fz%3F"],
    ["j", "", "/curate?job=j&user="],
    ["é#", "\ud800", "/curate?job=%C3%A9%23&user=%EF%BF%BD"],
  ])("%j, %j", (job, user, url) => {
    expect(curateUrl(job, user)).toBe(url);
  });
});
