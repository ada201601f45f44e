// The training loss curve as drawing data: the path of the series and the grid lines.
import type { LossPoint } from "./train-progress";

/** Size of the drawing in its own units. */
export const LOSS_CURVE_WIDTH = 480;
export const LOSS_CURVE_HEIGHT = 180;

/** Heights of the horizontal grid lines. */
export const LOSS_GRID_YS: readonly number[] = [40, 80, 120, 160];

// The curve uses the band from y = 10 to y = 170; a flat series is centred in a range of at least 0.5.
const TOP = 10;
const BAND = 160;
const MIN_RANGE = 0.5;

/**
 * The SVG path of `series` ("M x y L x y …" in arrival order), or "" for an empty series.
 * x spreads the steps over the width by `totalSteps`; y puts the highest loss at the top.
 */
export function lossCurvePath(series: readonly LossPoint[], totalSteps: number): string {
  if (series.length === 0) return "";
  let max = -Infinity;
  let min = Infinity;
  for (const { loss } of series) {
    max = Math.max(max, loss);
    min = Math.min(min, loss);
  }
  const range = Math.max(MIN_RANGE, max - min);
  // A trainer that announced no steps would put every point at an infinite x, which no path can hold.
  return series
    .map(({ step, loss }, index) => {
      const x = totalSteps > 0 ? (step / totalSteps) * LOSS_CURVE_WIDTH : 0;
      const y = TOP + ((max - loss) / range) * BAND;
      return `${index === 0 ? "M" : " L"} ${x} ${y}`;
    })
    .join("");
}
