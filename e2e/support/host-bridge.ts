// "Inside the host" in Chromium: an init script installs the bridge object that the desktop
// window injects (`window.__QNL_HOST__.invoke`), and every call runs the real
// `qnl-desktop invoke COMMAND ARGS_JSON` with a fixture home and the fake backend's address.
// A test may script single commands (a state no fixture can make) and answers the file
// picker itself.
import { execFile } from "node:child_process";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "@playwright/test";
import { FixtureHome } from "./fixture-home.ts";

const e2eDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");

/** The qnl-desktop binary under test: QNL_DESKTOP, or the Release build in build/. */
export function desktopBinary(): string {
  return resolve(e2eDir, process.env.QNL_DESKTOP ?? "../build/src/qnl-desktop");
}

/** What a host command answered: its result, or its rejection value. */
export type HostAnswer = { readonly ok: true; readonly value: unknown } | { readonly ok: false; readonly error: unknown };

/** A scripted command: an answer, or a function of the call's arguments that makes one. */
export type HostScript = HostAnswer | ((args: Record<string, unknown>) => HostAnswer | Promise<HostAnswer>);

/** One command call as the page made it, with what it got back. */
export interface HostCall {
  readonly command: string;
  readonly args: Record<string, unknown>;
  /** Whether a script answered instead of the real host. */
  readonly scripted: boolean;
  /** The answer; undefined while the call is still running. */
  answer?: HostAnswer;
}

/** A result answer. */
export const resolves = (value: unknown): HostAnswer => ({ ok: true, value });
/** A rejection answer. */
export const rejects = (error: unknown): HostAnswer => ({ ok: false, error });

/** Command name of the shell's file-open dialog. */
export const OPEN_DIALOG = "plugin:dialog|open";

const bindingName = "__qnlE2eHostInvoke";

/** The bridge of one test: the fixture home, the call record and the scripts. */
export class HostBridge {
  /** Every call the page made, in the order they were made (running ones included). */
  readonly calls: HostCall[] = [];
  /**
   * Faults of the real host seen while answering: sanitizer reports on its error output,
   * exit statuses other than 0 and 1. The host fixture fails the test when any remain.
   */
  readonly hostFaults: string[] = [];
  private readonly scripts = new Map<string, HostScript[]>();
  private waiters: { command: string; count: number; resolve: () => void }[] = [];

  constructor(
    /** The home folder the real commands see. */
    readonly home: FixtureHome,
    private readonly backendUrl: string,
    /** The page that install() equips when it is given none. */
    private readonly page?: Page,
    private readonly binary: string = desktopBinary(),
  ) {}

  /**
   * Puts the bridge into `page` (before its scripts run, on every later navigation too):
   * from then on the page is "inside the host".
   */
  async install(page: Page | undefined = this.page): Promise<void> {
    if (!page) throw new Error("install() needs a page");
    await page.exposeBinding(bindingName, (_source, command: unknown, args: unknown) =>
      this.call(String(command), typeof args === "object" && args !== null ? (args as Record<string, unknown>) : {}),
    );
    await page.addInitScript((binding: string) => {
      const invokeBinding = (window as unknown as Record<string, (c: string, a: unknown) => Promise<HostAnswer>>)[binding]!;
      // Arguments cross as JSON, as they do into the real window.
      const invoke = async (command: string, args?: unknown) => {
        const answer = await invokeBinding(command, args === undefined ? {} : JSON.parse(JSON.stringify(args)));
        if (answer.ok) return answer.value;
        throw answer.error;
      };
      Object.defineProperty(window, "__QNL_HOST__", { value: Object.freeze({ invoke }), configurable: false });
    }, bindingName);
  }

  /**
   * Answers `command` from scripts instead of the real host: in order, the last one
   * repeating. Replaces earlier scripts of the same command.
   */
  script(command: string, ...answers: HostScript[]): this {
    if (answers.length === 0) throw new Error(`no answer for ${command}`);
    this.scripts.set(command, answers);
    return this;
  }

  /** Lets the real host answer `command` again. */
  unscript(command: string): this {
    this.scripts.delete(command);
    return this;
  }

  /** Scripts the file picker: the paths picked (one or several), or null for a cancel. */
  pick(...answers: (string | readonly string[] | null)[]): this {
    return this.script(OPEN_DIALOG, ...answers.map((paths) => resolves(paths)));
  }

  /** Calls of `command` so far, answered or still running. */
  callsOf(command: string): HostCall[] {
    return this.calls.filter((call) => call.command === command);
  }

  /** Answered calls of `command` so far. */
  answeredCallsOf(command: string): HostCall[] {
    return this.callsOf(command).filter((call) => call.answer !== undefined);
  }

  /** Resolves once `command` has been answered `count` times in all (default 1). */
  waitForCalls(command: string, count = 1, timeoutMs = 10_000): Promise<void> {
    if (this.answeredCallsOf(command).length >= count) return Promise.resolve();
    return new Promise((resolveWait, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        const seen = this.calls.map((c) => c.command).join(", ") || "none";
        reject(new Error(`${command} answered ${this.answeredCallsOf(command).length} of ${count} times within ${timeoutMs} ms (calls: ${seen})`));
      }, timeoutMs);
      const waiter = {
        command,
        count,
        resolve: () => {
          clearTimeout(timer);
          resolveWait();
        },
      };
      this.waiters.push(waiter);
    });
  }

  private async call(command: string, args: Record<string, unknown>): Promise<HostAnswer> {
    const scripted = this.scripts.get(command);
    const record: HostCall = { command, args, scripted: scripted !== undefined };
    this.calls.push(record);
    let answer: HostAnswer;
    if (scripted) {
      const next = scripted.length > 1 ? scripted.shift()! : scripted[0]!;
      try {
        answer = typeof next === "function" ? await next(args) : next;
      } catch (error) {
        answer = rejects(`the script of ${command} failed: ${String(error)}`);
      }
    } else if (command === OPEN_DIALOG) {
      // A dialog nobody scripted is a mistake in the test, not a cancel.
      answer = rejects(`the test did not script ${OPEN_DIALOG}`);
    } else {
      answer = await this.runReal(command, args);
    }
    record.answer = answer;
    for (const waiter of [...this.waiters]) {
      if (waiter.command === command && this.answeredCallsOf(command).length >= waiter.count) {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        waiter.resolve();
      }
    }
    return answer;
  }

  // Exit status 0 prints the result, 1 the rejection value; anything else is a broken host.
  private runReal(command: string, args: Record<string, unknown>): Promise<HostAnswer> {
    return new Promise((done) => {
      execFile(
        this.binary,
        ["invoke", command, JSON.stringify(args)],
        { env: this.home.environment(this.backendUrl), timeout: 20_000, maxBuffer: 16 * 1024 * 1024 },
        (error, stdout, stderr) => {
          const line = stdout.trim().split("\n").pop() ?? "";
          const code = error ? (typeof error.code === "number" ? error.code : -1) : 0;
          if (/Sanitizer|runtime error:/.test(stderr) || (code !== 0 && code !== 1)) {
            this.hostFaults.push(`qnl-desktop invoke ${command} (exit ${code}):\n${stderr}`);
          }
          let value: unknown;
          try {
            value = JSON.parse(line);
          } catch {
            done(rejects(`qnl-desktop invoke ${command} exited with ${code} and printed no JSON: ${stdout}${stderr}`));
            return;
          }
          if (code === 0) done(resolves(value));
          else if (code === 1) done(rejects(value));
          else done(rejects(`qnl-desktop invoke ${command} exited with ${code}: ${stderr}`));
        },
      );
    });
  }
}
