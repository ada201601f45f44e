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

/**
 * Text that appears letter by letter (class `qnl-letter`, one inline-block span per
 * character). Assistive technology reads the whole text once instead of the letters.
 */
export function LetterReveal({ text, startMs = 0, perLetterMs = 35, className }: LetterRevealProps) {
  return (
    <span className={className ? `qnl-letter-reveal ${className}` : "qnl-letter-reveal"}>
      <span className="qnl-visually-hidden">{text}</span>
      <span aria-hidden="true">
        {revealLetters(text, startMs, perLetterMs).map(({ char, delayMs }, index) => (
          <span key={index} className="qnl-letter" style={{ animationDelay: `${delayMs}ms` }}>
            {char}
          </span>
        ))}
      </span>
    </span>
  );
}
