// The eval page without the DOM: reading the prompts, the judging state and the verdicts sent.

/** One situation with the model's answer; `id` is sent back unchanged. */
export interface EvalPrompt {
  readonly id: unknown;
  readonly situation: string;
  readonly response: string;
}

/** The reasons offered after "Not quite", in order. */
export const REJECT_REASONS: readonly string[] = ["too formal", "not my words", "wrong tone", "too long"];

/** A verdict on one prompt. */
export type Verdict = "accept" | "reject" | "edit";

/** The JSON body of one judgment; `reason` only when one was chosen, `edited` only with "edit". */
export interface Judgment {
  readonly promptId: unknown;
  readonly verdict: Verdict;
  readonly reason?: string;
  /** The user's own version of the response. */
  readonly edited?: string;
}

/** The longest edited response the backend takes, in UTF-8 bytes. */
export const MAX_EDITED_BYTES = 4096;

/** The page's state: loading (no prompts, no error), the error view, or judging. */
export interface EvalState {
  readonly prompts: readonly EvalPrompt[] | null;
  readonly error: string | null;
  readonly index: number;
  readonly reasonsShown: boolean;
  /** The response is being edited in place. */
  readonly editing: boolean;
  readonly leaving: boolean;
}

export const INITIAL_EVAL_STATE: EvalState = { prompts: null, error: null, index: 0, reasonsShown: false, editing: false, leaving: false };

/** What the user or the loader did. */
export type EvalAction =
  | { readonly type: "loaded"; readonly prompts: readonly EvalPrompt[] }
  | { readonly type: "failed"; readonly message: string }
  | { readonly type: "notQuite" }
  | { readonly type: "edit" }
  | { readonly type: "cancelEdit" }
  | { readonly type: "judged" };

/** The state after `action`. "judged" advances past the current prompt, or starts leaving after the last. */
export function reduceEval(state: EvalState, action: EvalAction): EvalState {
  switch (action.type) {
    case "loaded":
      return { ...INITIAL_EVAL_STATE, prompts: action.prompts, leaving: action.prompts.length === 0 };
    case "failed":
      return { ...INITIAL_EVAL_STATE, error: action.message };
    case "notQuite":
      return { ...state, reasonsShown: true };
    case "edit":
      return state.leaving ? state : { ...state, editing: true };
    case "cancelEdit":
      return { ...state, editing: false };
    case "judged": {
      const count = state.prompts?.length ?? 0;
      if (state.leaving || count === 0) return state;
      if (state.index >= count - 1) return { ...state, leaving: true };
      return { ...state, index: state.index + 1, reasonsShown: false, editing: false };
    }
  }
}

/**
 * The prompts of the backend's answer, or null when it has no `prompts` list (the page then
 * stays on "preparing…"). Entries that are not objects are left out; a missing situation or
 * response reads as empty text.
 */
export function readPrompts(body: unknown): EvalPrompt[] | null {
  if (typeof body !== "object" || body === null) return null;
  const list = (body as { prompts?: unknown }).prompts;
  if (!Array.isArray(list)) return null;
  const prompts: EvalPrompt[] = [];
  for (const entry of list) {
    if (typeof entry !== "object" || entry === null) continue;
    const { id, situation, response } = entry as { id?: unknown; situation?: unknown; response?: unknown };
    prompts.push({ id, situation: typeof situation === "string" ? situation : "", response: typeof response === "string" ? response : "" });
  }
  return prompts;
}

/** The body of a judgment. */
export function judgment(promptId: unknown, verdict: Verdict, reason?: string): Judgment {
  return reason === undefined ? { promptId, verdict } : { promptId, verdict, reason };
}

/**
 * The "edit" judgment carrying the user's version `draft` (trimmed), or null when there is
 * nothing to send: blank, longer than MAX_EDITED_BYTES, or unchanged from `response`.
 */
export function editedJudgment(promptId: unknown, draft: string, response: string): Judgment | null {
  const edited = draft.trim();
  if (edited === "" || edited === response.trim()) return null;
  if (new TextEncoder().encode(edited).length > MAX_EDITED_BYTES) return null;
  return { promptId, verdict: "edit", edited };
}

/** "{current} of {total}", counting from 1. */
export function progressText(index: number, total: number): string {
  return `${index + 1} of ${total}`;
}

/** The first half of the load-error sentence; the page sets "./scripts/dev.sh." after it in monospace. */
export function loadErrorLead(message: string): string {
  return `Couldn't load eval prompts: ${message}. The backend may be down — check `;
}

/** The first-meeting page for `userId`, percent-encoded. */
export function firstMeetingUrl(userId: string): string {
  return `/first-meeting?user=${encodeURIComponent(userId)}`;
}

/** How long the leaving motion runs before the page moves on. */
export const EVAL_EXIT_MS = 600;
