// The word-by-word reveal of a streaming reply, as state the page's timer moves on.

/** How many words of a streaming text are shown, and of which text. */
export interface RevealState {
  readonly text: string;
  /** Words shown, at least 1 (a text has at least one word, maybe empty). */
  readonly shown: number;
}

/** The words of `text`, split on single spaces as they are joined again. */
export function revealWords(text: string): string[] {
  return text.split(" ");
}

/** What is shown: the first `shown` words joined by single spaces. */
export function revealedText(state: RevealState): string {
  return revealWords(state.text).slice(0, state.shown).join(" ");
}

/** True while words of the text are still hidden. */
export function revealPending(state: RevealState): boolean {
  return state.shown < revealWords(state.text).length;
}

/** The start of a reveal: the first word of `text`. */
export function startReveal(text: string): RevealState {
  return { text, shown: 1 };
}

/**
 * The state after the text changed to `text`. A reply that grew keeps the words already
 * shown (the last of them may grow in place); any other change starts from the first word.
 */
export function updateReveal(state: RevealState, text: string): RevealState {
  if (text === state.text) return state;
  if (!text.startsWith(revealedText(state))) return startReveal(text);
  return { text, shown: Math.min(Math.max(state.shown, 1), revealWords(text).length) };
}

/** One more word, up to all of them. */
export function revealNext(state: RevealState): RevealState {
  return revealPending(state) ? { ...state, shown: state.shown + 1 } : state;
}

/** Milliseconds until the next word: 85 + 65 × r, r uniform in [0, 1). */
export function revealDelayMs(random: number): number {
  return 85 + 65 * random;
}
