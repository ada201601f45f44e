import type { ReactNode } from "react";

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

// Letters of one word stay on one line: between inline blocks the browser may break anywhere.
const WORD_STYLE = { display: "inline-block", whiteSpace: "nowrap" } as const;

/**
 * Text that appears letter by letter (class `qnl-letter`, one inline-block span per
 * character). Assistive technology reads the whole text once instead of the letters.
 */
export function LetterReveal({ text, startMs = 0, perLetterMs = 35, className }: LetterRevealProps) {
  const pieces: ReactNode[] = [];
  let word: ReactNode[] = [];
  const endWord = () => {
    if (word.length === 0) return;
    pieces.push(
      <span key={`w${pieces.length}`} style={WORD_STYLE}>
        {word}
      </span>,
    );
    word = [];
  };
  revealLetters(text, startMs, perLetterMs).forEach(({ char, delayMs }, index) => {
    const letter = (
      <span key={index} className="qnl-letter" style={{ animationDelay: `${delayMs}ms` }}>
        {char}
      </span>
    );
    if (char === "\u00A0") {
      endWord();
      pieces.push(letter);
    } else {
      word.push(letter);
    }
  });
  endWord();
  return (
    <span className={className ? `qnl-letter-reveal ${className}` : "qnl-letter-reveal"}>
      <span className="qnl-visually-hidden">{text}</span>
      <span aria-hidden="true">{pieces}</span>
    </span>
  );
}
