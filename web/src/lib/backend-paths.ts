// Addresses of the backend service's requests. Every user id and job id is one
// percent-encoded path segment, so no id can reach another path.
import { BACKEND_BASE_URL } from "./build-settings";

/**
 * Encodes `text` as one URL path segment: encodeURIComponent, with lone surrogates
 * replaced by U+FFFD (encodeURIComponent would throw). URL parsing collapses the segments
 * "." and ".." even when percent-encoded, which would move the request to another path;
 * those two are therefore escaped twice ("%252E"), which keeps the request on the path
 * it was built for, where the backend finds no such user.
 */
export function encodePathSegment(text: string): string {
  const wellFormed = toWellFormed(text);
  if (wellFormed === "." || wellFormed === "..") return wellFormed.replaceAll(".", "%252E");
  return encodeURIComponent(wellFormed);
}

// String.prototype.toWellFormed is missing from older WebKit releases.
function toWellFormed(text: string): string {
  let out = "";
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const next = i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
      if (next >= 0xdc00 && next <= 0xdfff) {
        out += text[i]! + text[i + 1]!;
        i++;
        continue;
      }
      out += "\uFFFD";
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      out += "\uFFFD";
    } else {
      out += text[i]!;
    }
  }
  return out;
}

/** base + "/v1/users/" + encoded user id + `rest` (which starts with "/"). */
export function userUrl(userId: string, rest: string, base: string = BACKEND_BASE_URL): string {
  return `${base}/v1/users/${encodePathSegment(userId)}${rest}`;
}

/** GET: the user's source status (raw_source_breakdown). */
export function userStatusUrl(userId: string, base?: string): string {
  return userUrl(userId, "/status", base);
}

/** POST: start a run. */
export function runsUrl(userId: string, base?: string): string {
  return userUrl(userId, "/runs", base);
}

/** Event stream of one run. */
export function runEventsUrl(userId: string, jobId: string, base?: string): string {
  return userUrl(userId, `/runs/${encodePathSegment(jobId)}/events`, base);
}

/** POST: stop a run at its next step boundary. */
export function runStopUrl(userId: string, jobId: string, base?: string): string {
  return userUrl(userId, `/runs/${encodePathSegment(jobId)}/stop`, base);
}

/** GET: the evaluation prompts. */
export function evalPromptsUrl(userId: string, base?: string): string {
  return userUrl(userId, "/eval/prompts", base);
}

/** POST: one evaluation judgment. */
export function evalJudgmentsUrl(userId: string, base?: string): string {
  return userUrl(userId, "/eval/judgments", base);
}

/** GET: the model's opening line for the first meeting. */
export function firstMeetingOpeningUrl(userId: string, base?: string): string {
  return userUrl(userId, "/first-meeting/opening", base);
}

/** Download of the user's model bundle; with `includeChat` it holds the conversation too. */
export function modelExportUrl(userId: string, base: string = BACKEND_BASE_URL, includeChat = false): string {
  return `${base}/v1/models/${encodePathSegment(userId)}/export${includeChat ? "?include_chat=1" : ""}`;
}

/** GET: the kept conversation. */
export function chatHistoryUrl(userId: string, base?: string): string {
  return userUrl(userId, "/chat/history", base);
}

/** Request options for a JSON body (POST by default). */
export function jsonRequest(body: unknown, method = "POST"): RequestInit {
  return { method, headers: { "content-type": "application/json" }, body: JSON.stringify(body) };
}

/** DELETE: every stored item of one source kind (the model retrains on what remains). */
export function sourceDeleteUrl(userId: string, kind: string, base?: string): string {
  return userUrl(userId, `/sources/${encodePathSegment(kind)}`, base);
}

/** DELETE: everything stored for the user. */
export function userDeleteUrl(userId: string, base?: string): string {
  return userUrl(userId, "", base);
}
