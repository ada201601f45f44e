import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AdapterStatus } from "./connect-state";
import { startPermissionWatch, type PermissionWatchEnv } from "./permission-watch";

const denied: AdapterStatus = { canRead: false, error: "permission_denied" };
const granted: AdapterStatus = { canRead: true, error: null };

interface Harness {
  env: PermissionWatchEnv;
  events: string[];
  statusCalls: { count: number };
  /** The next answers of status(); the last one repeats. */
  answers: (AdapterStatus | Error | Promise<AdapterStatus>)[];
}

function harness(openSettings: () => Promise<unknown> = () => Promise.resolve(null)): Harness {
  const events: string[] = [];
  const statusCalls = { count: 0 };
  const answers: Harness["answers"] = [denied];
  const env: PermissionWatchEnv = {
    status: () => {
      statusCalls.count++;
      const next = answers.length > 1 ? answers.shift()! : answers[0]!;
      return next instanceof Error ? Promise.reject(next) : Promise.resolve(next);
    },
    openSettings: () => {
      events.push("open settings");
      return openSettings();
    },
    onSettingsRequested: () => events.push("step 1 done"),
    onChecking: (checking) => events.push(checking ? "checking" : "not checking"),
    onGranted: () => events.push("granted"),
    onHandOver: () => events.push("hand over"),
  };
  return { env, events, statusCalls, answers };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("permission watch", () => {
  it.each([
    ["succeeds", () => Promise.resolve(null)],
    ["fails", () => Promise.reject("no opener")],
    ["throws", () => {
      throw new Error("no bridge");
    }],
  ])("marks step 1 done when the settings request %s", async (_name, open) => {
    const h = harness(open as () => Promise<unknown>);
    const watch = startPermissionWatch(h.env);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.events).toEqual(["open settings", "step 1 done"]);
    watch.stop();
  });

  it("polls every second, ignores failures, and hands over 800 ms after the poll sees the grant", async () => {
    const h = harness();
    h.answers.splice(0, 1, denied, new Error("copy failed"), granted);
    const watch = startPermissionWatch(h.env);
    await vi.advanceTimersByTimeAsync(999);
    expect(h.statusCalls.count).toBe(0);
    await vi.advanceTimersByTimeAsync(2001);
    expect(h.statusCalls.count).toBe(3);
    expect(h.events).toEqual(["open settings", "step 1 done", "granted"]);
    await vi.advanceTimersByTimeAsync(799);
    expect(h.events).not.toContain("hand over");
    await vi.advanceTimersByTimeAsync(1);
    expect(h.events.filter((e) => e === "hand over")).toHaveLength(1);
    // Polling stopped with the grant.
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.statusCalls.count).toBe(3);
    watch.stop();
  });

  it("hands over 600 ms after the button sees the grant, once even when the poll sees it too", async () => {
    const h = harness();
    let answerButton!: (status: AdapterStatus) => void;
    h.answers.splice(0, 1, new Promise<AdapterStatus>((done) => (answerButton = done)), granted);
    const watch = startPermissionWatch(h.env);
    const check = watch.checkNow();
    expect(h.events).toContain("checking");
    await vi.advanceTimersByTimeAsync(1000); // the poll finds the grant first
    answerButton(granted); // then the button's own answer arrives
    await check;
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.events.filter((e) => e === "granted")).toHaveLength(1);
    expect(h.events.filter((e) => e === "hand over")).toHaveLength(1);
    watch.stop();
  });

  it("the button's grant uses the shorter hand-over", async () => {
    const h = harness();
    h.answers.splice(0, 1, granted);
    const watch = startPermissionWatch(h.env);
    await watch.checkNow();
    await vi.advanceTimersByTimeAsync(599);
    expect(h.events).toContain("granted");
    expect(h.events).not.toContain("hand over");
    await vi.advanceTimersByTimeAsync(1);
    expect(h.events.at(-1)).toBe("hand over");
    watch.stop();
  });

  it.each([
    ["no grant", denied],
    ["readable with an error", { canRead: true, error: "not_found" } as AdapterStatus],
    ["a failing check", new Error("boom")],
  ])("the button goes back to its label after %s, silently", async (_name, answer) => {
    const h = harness();
    h.answers.splice(0, 1, answer);
    const watch = startPermissionWatch(h.env);
    await watch.checkNow();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.events.filter((e) => e.includes("checking"))).toEqual(["checking", "not checking"]);
    expect(h.events).not.toContain("granted");
    watch.stop();
  });

  it("a second press while checking makes no second call", async () => {
    const h = harness();
    h.answers.splice(0, 1, new Promise<AdapterStatus>(() => {}));
    const watch = startPermissionWatch(h.env);
    void watch.checkNow();
    void watch.checkNow();
    expect(h.statusCalls.count).toBe(1);
    watch.stop();
  });

  it("skips ticks while a poll is still running", async () => {
    const h = harness();
    let answer!: (status: AdapterStatus) => void;
    h.answers.splice(0, 1, new Promise<AdapterStatus>((done) => (answer = done)), denied);
    const watch = startPermissionWatch(h.env);
    await vi.advanceTimersByTimeAsync(3500);
    expect(h.statusCalls.count).toBe(1);
    answer(denied);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.statusCalls.count).toBe(2);
    watch.stop();
  });

  it("stop ends polling, a pending hand-over and late answers", async () => {
    const h = harness();
    h.answers.splice(0, 1, granted);
    const watch = startPermissionWatch(h.env);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.events).toContain("granted");
    watch.stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.events).not.toContain("hand over");

    const late = harness(() => new Promise(() => {}));
    let answer!: (status: AdapterStatus) => void;
    late.answers.splice(0, 1, new Promise<AdapterStatus>((done) => (answer = done)));
    const second = startPermissionWatch(late.env);
    await vi.advanceTimersByTimeAsync(1000);
    second.stop();
    answer(granted);
    await vi.advanceTimersByTimeAsync(5000);
    expect(late.events).toEqual(["open settings"]);
    expect(late.statusCalls.count).toBe(1);
  });

  it("Open it asks for the settings again", async () => {
    let settle!: () => void;
    const h = harness(() => new Promise<void>((done) => (settle = done)));
    const watch = startPermissionWatch(h.env);
    watch.openSettingsAgain();
    settle();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.events.filter((e) => e === "open settings")).toHaveLength(2);
    expect(h.events).toContain("step 1 done");
    watch.stop();
  });
});
