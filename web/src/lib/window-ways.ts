// Where the window's pages lead the user back to. Inside the desktop window the public site's
// ways out (the landing page, sign-in, the disk image) lead nowhere useful, so they lead back
// into the application instead; outside the window every answer is the public site's own.
import { useEffect, useState } from "react";
import { userStatusUrl } from "./backend-paths";
import { isInHost } from "./host";
import { HOME_PATH } from "./site-links";

/** The window's start page. */
export const START_PATH = "/welcome";
/** The chat with the user's model. */
export const CHAT_PATH = "/chat";

/** Where "← Back" and the wordmark lead: the start page in the window, the site's home outside. */
export function homePath(inHost: boolean): string {
  return inHost ? START_PATH : HOME_PATH;
}

/**
 * Where the chat's "Sign out" goes. In the window there is no site session, only the local
 * identity and the backend's data, both kept: it returns to the start page, which offers the
 * way to the model again. Outside the window it is the sign-in page.
 */
export function signOutPath(inHost: boolean): string {
  return inHost ? START_PATH : "/sign-in";
}

/**
 * True when the backend's status body says a trained model exists: its latest run completed.
 * Anything else (no run, a running or failed one, an unreadable body) is false.
 */
export function hasTrainedModel(status: unknown): boolean {
  if (typeof status !== "object" || status === null) return false;
  const run = (status as { latest_run?: unknown }).latest_run;
  if (typeof run !== "object" || run === null) return false;
  return (run as { state?: unknown }).state === "completed";
}

/** How long the model check may take before it counts as "no model". */
export const MODEL_CHECK_TIMEOUT_MS = 3000;

/**
 * Asks the backend's status for `userId` whether a trained model exists; a failed, slow or
 * unreadable answer is false, so the pages simply do not offer the way to the chat.
 */
export async function checkTrainedModel(
  fetchFn: (input: string, init: RequestInit) => Promise<Response>,
  userId: string,
  signal?: AbortSignal,
): Promise<boolean> {
  if (userId === "") return false;
  const controller = new AbortController();
  const abort = () => controller.abort();
  signal?.addEventListener("abort", abort);
  const timer = setTimeout(abort, MODEL_CHECK_TIMEOUT_MS);
  try {
    const response = await fetchFn(userStatusUrl(userId), { cache: "no-store", signal: controller.signal });
    if (!response.ok) return false;
    return hasTrainedModel(await response.json());
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", abort);
  }
}

/** Whether the user `userId` has a trained model, as state: false until the backend said so. */
export function useHasTrainedModel(userId: string): boolean {
  const [hasModel, setHasModel] = useState(false);
  useEffect(() => {
    if (userId === "") return;
    const controller = new AbortController();
    void checkTrainedModel((input, init) => globalThis.fetch(input, init), userId, controller.signal).then((answer) => {
      if (!controller.signal.aborted) setHasModel(answer);
    });
    return () => controller.abort();
  }, [userId]);
  return hasModel;
}

/**
 * Whether the page runs inside the window, as state: false in pre-rendered markup and until
 * the page has mounted, so the public site's markup is what hydrates.
 */
export function useInHost(): boolean {
  const [inHost, setInHost] = useState(false);
  useEffect(() => setInHost(isInHost()), []);
  return inHost;
}
