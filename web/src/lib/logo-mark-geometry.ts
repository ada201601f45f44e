// Proportions of the product mark: a thin circle with a red dot at its centre.

/** Colour of the mark's circle and of text. */
export const MARK_INK = "#1D1D1F";
/** Colour of the mark's dot. */
export const MARK_DOT = "#FF3B30";

/** The mark's drawing in a square of side `size`. */
export interface LogoMarkGeometry {
  readonly centre: number;
  readonly radius: number;
  readonly strokeWidth: number;
  readonly dotRadius: number;
}

/** Geometry for a square of side `size`: circle radius 0.38·size, dot radius max(1.5, 0.03·size). */
export function logoMarkGeometry(size: number): LogoMarkGeometry {
  return {
    centre: size / 2,
    radius: 0.38 * size,
    strokeWidth: 0.75,
    dotRadius: Math.max(1.5, 0.03 * size),
  };
}
