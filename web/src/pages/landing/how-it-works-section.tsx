import type { CSSProperties } from "react";
import { RevealSection } from "./reveal-section";

const SOURCES = ["texts", "notes", "documents", "mail"];
const USES = ["chat", "search", "code", "build"];

// Drawing units: the model sits at the centre, the labels in four rows on either side.
const CENTRE = { x: 360, y: 180 };
const MODEL_RADIUS = 52;
const ROWS = [60, 140, 220, 300];
const LEFT_END = 132;
const RIGHT_START = 588;

const leftCurve = (y: number) =>
  `M${LEFT_END} ${y} C${LEFT_END + 88} ${y} ${CENTRE.x - MODEL_RADIUS - 78} ${CENTRE.y} ${CENTRE.x - MODEL_RADIUS} ${CENTRE.y}`;
const rightCurve = (y: number) =>
  `M${CENTRE.x + MODEL_RADIUS} ${CENTRE.y} C${CENTRE.x + MODEL_RADIUS + 78} ${CENTRE.y} ${RIGHT_START - 88} ${y} ${RIGHT_START} ${y}`;

const seconds = (s: number) => `${Math.round(s * 1000)}ms`;

// A dot that travels along `path` (CSS motion path) once its section is in view.
const traveller = (path: string, delayS: number): CSSProperties => ({
  offsetPath: `path("${path}")`,
  animationDelay: seconds(delayS),
});

/** Section 2: the sources flow into the model, the model serves the uses. */
export function HowItWorksSection() {
  return (
    <RevealSection className="qnl-hiw" labelledBy="qnl-hiw-title">
      <h2 id="qnl-hiw-title" className="qnl-landing-title qnl-hiw-title">
        How it works.
      </h2>
      <svg
        className="qnl-hiw-art"
        viewBox="0 0 720 360"
        role="img"
        aria-label="Your texts, notes, documents and mail train your model, which you use to chat, search, code and build."
      >
        {ROWS.map((y, index) => (
          <path key={`l${y}`} className={`qnl-hiw-l-line qnl-hiw-l-line-${index + 1}`} d={leftCurve(y)} />
        ))}
        {ROWS.map((y) => (
          <path key={`r${y}`} className="qnl-hiw-r-line" d={rightCurve(y)} />
        ))}
        {ROWS.map((y, index) => (
          <circle key={`lt${y}`} className="qnl-hiw-travel" r="3" style={traveller(leftCurve(y), 1.5 + 0.7 * index)} />
        ))}
        {ROWS.map((y) => (
          <circle key={`rt${y}`} className="qnl-hiw-travel" r="3" style={traveller(rightCurve(y), 6.1)} />
        ))}
        {SOURCES.map((name, index) => (
          <text
            key={name}
            className="qnl-hiw-l-node"
            x={LEFT_END - 12}
            y={ROWS[index]}
            textAnchor="end"
            dominantBaseline="central"
            style={{ animationDelay: seconds(0.8 + 0.7 * index) }}
          >
            {name}
          </text>
        ))}
        {USES.map((name, index) => (
          <text
            key={name}
            className="qnl-hiw-r-node"
            x={RIGHT_START + 12}
            y={ROWS[index]}
            textAnchor="start"
            dominantBaseline="central"
          >
            {name}
          </text>
        ))}
        <circle className="qnl-hiw-mark" cx={CENTRE.x} cy={CENTRE.y} r={MODEL_RADIUS} />
        <circle className="qnl-hiw-dot" cx={CENTRE.x} cy={CENTRE.y} r="4" />
        <text
          className="qnl-hiw-mark-label"
          x={CENTRE.x}
          y={CENTRE.y + MODEL_RADIUS + 24}
          textAnchor="middle"
          dominantBaseline="central"
        >
          your model
        </text>
      </svg>
      <p className="qnl-hiw-tag">Trained on what you write, tuned for what you do.</p>
    </RevealSection>
  );
}
