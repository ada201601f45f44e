// The model's opening line for the first meeting.
import { firstMeetingOpeningUrl } from "./backend-paths";

/** The line shown whenever the backend cannot give one. */
export const FALLBACK_OPENING =
  "there you are. i've read everything you've ever written — i think i get you. where do you want to start?";

/**
 * The opening line for `userId`: the answer's `line`, or the fallback for a non-OK answer,
 * a failed request, or an answer without a line. Never rejects, except when `signal` aborts
 * it (the caller drops that answer anyway).
 */
export async function fetchOpeningLine(
  fetchFn: (input: string, init: RequestInit) => Promise<Response>,
  userId: string,
  signal?: AbortSignal,
): Promise<string> {
  try {
    const response = await fetchFn(firstMeetingOpeningUrl(userId), { signal });
    if (!response.ok) return FALLBACK_OPENING;
    const body: unknown = await response.json();
    const line = typeof body === "object" && body !== null ? (body as { line?: unknown }).line : undefined;
    // An empty line would leave the page blank for good.
    return typeof line === "string" && line.trim() !== "" ? line : FALLBACK_OPENING;
  } catch {
    return FALLBACK_OPENING;
  }
}
