import { LOSS_CURVE_HEIGHT, LOSS_CURVE_WIDTH, LOSS_GRID_YS, lossCurvePath } from "../../lib/loss-curve";
import type { LossPoint } from "../../lib/train-progress";

/** Properties of `LossCurveDrawing`. */
export interface LossCurveDrawingProps {
  readonly series: readonly LossPoint[];
  readonly totalSteps: number;
}

// Drawn as one dash of this length that slides in; the path is measured in the same units,
// so the dash covers all of it however long the curve grows.
const DRAW_LENGTH = 600;

/** The training loss over the steps, on four faint grid lines. */
export function LossCurveDrawing({ series, totalSteps }: LossCurveDrawingProps) {
  const path = lossCurvePath(series, totalSteps);
  return (
    <svg
      className="qnl-loss-curve"
      viewBox={`0 0 ${LOSS_CURVE_WIDTH} ${LOSS_CURVE_HEIGHT}`}
      width={LOSS_CURVE_WIDTH}
      height={LOSS_CURVE_HEIGHT}
      role="img"
      aria-label="Training loss curve"
    >
      {LOSS_GRID_YS.map((y) => (
        <line key={y} className="qnl-loss-grid" x1={0} x2={LOSS_CURVE_WIDTH} y1={y} y2={y} />
      ))}
      {path !== "" && <path className="qnl-loss-path" d={path} pathLength={DRAW_LENGTH} />}
    </svg>
  );
}
