// The sign-in request of the sign-in page: asking the site server for a magic link.

/** Site-server path that sends a sign-in link. */
export const MAGIC_LINK_PATH = "/api/auth/magic-link";

/** Where the link leads after sign-in when the page was given no `next`. */
export const DEFAULT_NEXT = "/welcome";

/** Shown when the site server answers with a non-OK status. */
export const SEND_FAILED_TEXT = "Could not send the link. Try again.";

/** Shown for a failure that carries no message of its own. */
export const UNKNOWN_FAILURE_TEXT = "Something went wrong";

/** What the sign-in page reads from its own query. */
export interface SignInQuery {
  /** The expired notice is shown. */
  readonly expired: boolean;
  /** Where the link should lead after sign-in. */
  readonly next: string;
}

/** Reads `expired` ("1" only) and `next` (DEFAULT_NEXT when absent or empty) from a query. */
export function readSignInQuery(search: string): SignInQuery {
  const query = new URLSearchParams(search);
  return { expired: query.get("expired") === "1", next: query.get("next") || DEFAULT_NEXT };
}

/**
 * `link` with its `next` query parameter set to `next` (replacing every earlier one), or
 * `link` unchanged when it is not an absolute URL.
 */
export function withNext(link: string, next: string): string {
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return link;
  }
  url.searchParams.set("next", next);
  return url.href;
}

/** The development link of a magic-link answer, if it carries one as a string. */
export function devLinkOf(answer: unknown): string | null {
  if (typeof answer !== "object" || answer === null) return null;
  const dev = (answer as { dev?: unknown }).dev;
  if (typeof dev !== "object" || dev === null) return null;
  const link = (dev as { link?: unknown }).link;
  return typeof link === "string" ? link : null;
}

/** The line shown for a failed request: its message, or UNKNOWN_FAILURE_TEXT without one. */
export function failureText(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message || UNKNOWN_FAILURE_TEXT;
}

/**
 * Asks the site server to send a sign-in link to `email`. Resolves with the development
 * link (its `next` replaced by `next`) or null; rejects with SEND_FAILED_TEXT on a non-OK
 * answer, or with the fetch or JSON error as it came.
 */
export async function requestMagicLink(
  fetcher: (input: string, init: RequestInit) => Promise<Response>,
  email: string,
  next: string,
): Promise<string | null> {
  const response = await fetcher(MAGIC_LINK_PATH, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, next }),
    credentials: "same-origin",
  });
  if (!response.ok) throw new Error(SEND_FAILED_TEXT);
  const link = devLinkOf(await response.json());
  return link === null ? null : withNext(link, next);
}
