// @vitest-environment jsdom
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { logoMarkGeometry } from "../lib/logo-mark-geometry";
import { ErrorToast } from "./error-toast";
import { LetterReveal, revealLetters } from "./letter-reveal";
import { LogoMark } from "./logo-mark";

function parse(markup: string): Document {
  return new DOMParser().parseFromString(`<body>${markup}</body>`, "text/html");
}

describe("revealLetters", () => {
  const cases: [name: string, text: string, start: number | undefined, per: number | undefined, expected: [string, number][]][] = [
    ["defaults", "ab", undefined, undefined, [["a", 0], ["b", 35]]],
    ["start and step", "abc", 5500, 35, [["a", 5500], ["b", 5535], ["c", 5570]]],
    ["space becomes a non-breaking space", "a b", 0, 10, [["a", 0], ["\u00A0", 10], ["b", 20]]],
    ["astral character is one letter", "a😀b", 0, 10, [["a", 0], ["😀", 10], ["b", 20]]],
    ["empty text", "", 100, 35, []],
  ];
  it.each(cases)("%s", (_name, text, start, per, expected) => {
    expect(revealLetters(text, start, per).map(({ char, delayMs }) => [char, delayMs])).toEqual(expected);
  });
});

describe("LetterReveal", () => {
  it("renders one delayed qnl-letter span per character and the whole text once for screen readers", () => {
    const doc = parse(renderToStaticMarkup(<LetterReveal text="Hi you" startMs={100} perLetterMs={20} />));
    const letters = [...doc.querySelectorAll(".qnl-letter")] as HTMLElement[];
    expect(letters.map((l) => l.textContent)).toEqual(["H", "i", "\u00A0", "y", "o", "u"]);
    expect(letters.map((l) => l.style.animationDelay)).toEqual(["100ms", "120ms", "140ms", "160ms", "180ms", "200ms"]);
    expect(letters.every((l) => l.closest('[aria-hidden="true"]') !== null)).toBe(true);
    expect(doc.querySelector(".qnl-visually-hidden")?.textContent).toBe("Hi you");
    // Each word's letters stay together, so a line breaks only at the space.
    expect([...doc.querySelectorAll(".qnl-letter-word")].map((word) => word.textContent)).toEqual(["Hi", "you"]);
  });
});

describe("LogoMark", () => {
  const sizes: [size: number, radius: number, dot: number][] = [
    [32, 12.16, 1.5],
    [10, 3.8, 1.5],
    [100, 38, 3],
    [200, 76, 6],
  ];
  it.each(sizes)("size %d: circle radius %d, dot radius %d", (size, radius, dot) => {
    const geometry = logoMarkGeometry(size);
    expect(geometry.radius).toBeCloseTo(radius);
    expect(geometry.dotRadius).toBeCloseTo(dot);
    expect(geometry.centre).toBe(size / 2);
  });

  it("draws an unfilled thin circle and a pulsing red dot, which can be left out", () => {
    const withDot = parse(renderToStaticMarkup(<LogoMark />));
    const circles = [...withDot.querySelectorAll("circle")];
    expect(circles.map((c) => c.getAttribute("fill"))).toEqual(["none", "#FF3B30"]);
    expect(circles[0]!.getAttribute("stroke")).toBe("#1D1D1F");
    expect(circles[0]!.getAttribute("stroke-width")).toBe("0.75");
    expect(circles[1]!.getAttribute("class")).toBe("qnl-mark-dot");
    expect(withDot.querySelector("svg")!.getAttribute("width")).toBe("32");
    const withoutDot = parse(renderToStaticMarkup(<LogoMark size={48} dot={false} />));
    expect(withoutDot.querySelectorAll("circle")).toHaveLength(1);
  });
});

describe("ErrorToast", () => {
  it.each([null, ""])("shows nothing for %j", (message) => {
    expect(renderToStaticMarkup(<ErrorToast message={message} />)).toBe("");
  });

  it("shows the line as an alert", () => {
    const doc = parse(renderToStaticMarkup(<ErrorToast message="Could not reach the backend <x>" />));
    const toast = doc.querySelector(".qnl-toast");
    expect(toast?.getAttribute("role")).toBe("alert");
    expect(toast?.textContent).toBe("Could not reach the backend <x>");
  });
});
