import { logoMarkGeometry, MARK_DOT, MARK_INK } from "../lib/logo-mark-geometry";

/** Properties of `LogoMark`. */
export interface LogoMarkProps {
  /** Side of the square drawing in CSS pixels (default 32). */
  readonly size?: number;
  /** Whether the pulsing red dot is drawn (default true). */
  readonly dot?: boolean;
  readonly className?: string;
}

/** The product mark: a circle with a pulsing red dot. Decorative, so hidden from assistive technology. */
export function LogoMark({ size = 32, dot = true, className }: LogoMarkProps) {
  const { centre, radius, strokeWidth, dotRadius } = logoMarkGeometry(size);
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      width={size}
      height={size}
      viewBox={`0 0 ${size} ${size}`}
      className={className}
      aria-hidden="true"
      focusable="false"
    >
      <circle cx={centre} cy={centre} r={radius} fill="none" stroke={MARK_INK} strokeWidth={strokeWidth} />
      {dot && <circle className="qnl-mark-dot" cx={centre} cy={centre} r={dotRadius} fill={MARK_DOT} />}
    </svg>
  );
}
