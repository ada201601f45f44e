// The Full Disk Access overlay's behaviour without the DOM: ask the host to open the
// settings, poll the source's status every second, let the user ask for a check, and hand
// over exactly once when access shows up.
import { isGrant, type AdapterStatus } from "./connect-state";

/** Time between two status polls. */
export const POLL_INTERVAL_MS = 1000;
/** Wait between a grant found by the poll and the hand-over (the granted view shows meanwhile). */
export const HAND_OVER_AFTER_POLL_MS = 800;
/** Wait between a grant found by "I've done it" and the hand-over. */
export const HAND_OVER_AFTER_BUTTON_MS = 600;

/** The timer functions the watch uses (the window's, or a test's). */
export interface WatchTimers {
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** What the watch calls and tells. */
export interface PermissionWatchEnv {
  /** The source's status. */
  status(): Promise<AdapterStatus>;
  /** Opens the Full Disk Access settings. */
  openSettings(): Promise<unknown>;
  /** Step 1 is done: the settings request settled (successfully or not). */
  onSettingsRequested(): void;
  /** "I've done it" is checking (true) or back to its label (false). */
  onChecking(checking: boolean): void;
  /** Access was found: show the granted view. */
  onGranted(): void;
  /** The hand-over: close the overlay and connect the card again. Called at most once. */
  onHandOver(): void;
  readonly timers?: WatchTimers;
}

/** A running watch. */
export interface PermissionWatch {
  /** "I've done it": one status call; a grant hands over, anything else is silent. */
  checkNow(): Promise<void>;
  /** "Open it": asks for the settings again, then marks step 1 done. */
  openSettingsAgain(): void;
  /** Stops polling and any pending hand-over; later answers are dropped. */
  stop(): void;
}

const windowTimers: WatchTimers = {
  setInterval: (run, ms) => globalThis.setInterval(run, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** Starts the watch: requests the settings and begins polling. */
export function startPermissionWatch(env: PermissionWatchEnv): PermissionWatch {
  const timers = env.timers ?? windowTimers;
  let stopped = false;
  let granted = false;
  let checking = false;
  // A status call can outlast the interval (the Messages check copies the database); ticks
  // that find one still running are skipped rather than piling up calls.
  let polling = false;
  let handOver: unknown = null;

  const requestSettings = () => {
    const settled = () => {
      if (!stopped) env.onSettingsRequested();
    };
    let request: Promise<unknown>;
    try {
      request = env.openSettings();
    } catch (error) {
      request = Promise.reject(error);
    }
    request.then(settled, settled);
  };

  const grant = (byButton: boolean) => {
    if (stopped || granted) return;
    granted = true;
    timers.clearInterval(poll);
    env.onGranted();
    handOver = timers.setTimeout(
      () => {
        handOver = null;
        if (!stopped) env.onHandOver();
      },
      byButton ? HAND_OVER_AFTER_BUTTON_MS : HAND_OVER_AFTER_POLL_MS,
    );
  };

  const poll = timers.setInterval(() => {
    if (stopped || granted || polling) return;
    polling = true;
    env
      .status()
      .then(
        (status) => {
          if (isGrant(status)) grant(false);
        },
        () => {
          // Poll failures are expected while access is missing; the next tick tries again.
        },
      )
      .finally(() => (polling = false));
  }, POLL_INTERVAL_MS);

  requestSettings();

  return {
    async checkNow() {
      if (stopped || granted || checking) return;
      checking = true;
      env.onChecking(true);
      let found = false;
      try {
        found = isGrant(await env.status());
      } catch {
        // Not a grant; the button goes back to its label without a message.
      }
      checking = false;
      if (stopped) return;
      if (found) grant(true);
      if (!granted) env.onChecking(false);
    },
    openSettingsAgain() {
      if (!stopped) requestSettings();
    },
    stop() {
      stopped = true;
      timers.clearInterval(poll);
      if (handOver !== null) timers.clearTimeout(handOver);
      handOver = null;
    },
  };
}
