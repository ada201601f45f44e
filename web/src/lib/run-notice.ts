// The desktop notice of a run that ended while nobody looked at the window. With the window
// closed the backend sends it; with the window open but hidden or in the background, the
// page does, through the web notification interface (the window hands it to the desktop).
import type { TrainResult } from "./train-progress";

/** The notice's title. */
export const NOTICE_TITLE = "quenloft";

/** The notice's text for an ended run; null for a run stopped on request (the user knows). */
export function runEndNotice(result: TrainResult): string | null {
  switch (result) {
    case "ok":
      return "your model is ready.";
    case "fail":
      return "training failed.";
    default:
      return null;
  }
}

/**
 * Whether an ending event (its `timestamp`) came after the page was shown at `shownAt` (ms):
 * a page opened on a run that ended before replays its end, which is no news. An event
 * without a readable time counts as new.
 */
export function endedWhileShown(timestamp: unknown, shownAt: number): boolean {
  const at = typeof timestamp === "string" ? Date.parse(timestamp) : Number.NaN;
  // Stored times have whole seconds.
  return Number.isNaN(at) || at >= shownAt - 1000;
}

/** What the notice needs of the page: whether anyone looks, and a way to show one. */
export interface NoticeSurface {
  /** True when the page is shown and its window has the focus. */
  readonly watched: () => boolean;
  /** Shows the notice; resolves false when it may not. */
  readonly show: (title: string, body: string) => Promise<boolean>;
}

/** The page's own surface: the document's visibility and focus, and `Notification`. */
export function pageSurface(): NoticeSurface {
  return {
    watched: () => document.visibilityState === "visible" && document.hasFocus(),
    show: async (title, body) => {
      if (typeof Notification === "undefined") return false;
      const permission =
        Notification.permission === "default" ? await Notification.requestPermission() : Notification.permission;
      if (permission !== "granted") return false;
      new Notification(title, { body });
      return true;
    },
  };
}

/** Shows the notice of `result` when nobody looks at the page; resolves whether one was shown. */
export async function notifyRunEndWhenAway(result: TrainResult, surface: NoticeSurface = pageSurface()): Promise<boolean> {
  const body = runEndNotice(result);
  if (body === null || surface.watched()) return false;
  try {
    return await surface.show(NOTICE_TITLE, body);
  } catch {
    return false;
  }
}
