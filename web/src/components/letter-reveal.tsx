/** Properties of `LetterReveal`. */
export interface LetterRevealProps {
  readonly text: string;
  /** Delay before the first letter, in milliseconds (default 0). */
  readonly startMs?: number;
  /** Delay added per letter, in milliseconds (default 35). */
  readonly perLetterMs?: number;
  readonly className?: string;
}

/** The letters of `text` with their animation delays; a space becomes a non-breaking space. */
export function revealLetters(text: string, startMs = 0, perLetterMs = 35): { char: string; delayMs: number }[] {
  // Array.from splits by code point, so a character outside the BMP stays one letter.
  return Array.from(text, (char, index) => ({
    char: char === " " ? "\u00A0" : char,
    delayMs: startMs + index * perLetterMs,
  }));
}

interface PlacedLetter {
  readonly char: string;
  readonly delayMs: number;
  readonly index: number;
}

// Letters are inline blocks, between which a line may break anywhere; keeping each word's
// letters together makes lines break between words only, as in plain text.
function wordsOf(letters: { char: string; delayMs: number }[]): { space: boolean; letters: PlacedLetter[] }[] {
  const groups: { space: boolean; letters: PlacedLetter[] }[] = [];
  letters.forEach((letter, index) => {
    const space = letter.char === "\u00A0";
    const last = groups.at(-1);
    if (!space && last !== undefined && !last.space) last.letters.push({ ...letter, index });
    else groups.push({ space, letters: [{ ...letter, index }] });
  });
  return groups;
}

function letterSpan({ char, delayMs, index }: PlacedLetter) {
  return (
    <span key={index} className="qnl-letter" style={{ animationDelay: `${delayMs}ms` }}>
      {char}
    </span>
  );
}

/**
 * Text that appears letter by letter (class `qnl-letter`, one inline-block span per
 * character). Assistive technology reads the whole text once instead of the letters.
 */
export function LetterReveal({ text, startMs = 0, perLetterMs = 35, className }: LetterRevealProps) {
  return (
    <span className={className ? `qnl-letter-reveal ${className}` : "qnl-letter-reveal"}>
      <span className="qnl-visually-hidden">{text}</span>
      <span aria-hidden="true">
        {wordsOf(revealLetters(text, startMs, perLetterMs)).map((group) =>
          group.space ? (
            letterSpan(group.letters[0]!)
          ) : (
            <span key={`w${group.letters[0]!.index}`} className="qnl-letter-word">
              {group.letters.map(letterSpan)}
            </span>
          ),
        )}
      </span>
    </span>
  );
}
