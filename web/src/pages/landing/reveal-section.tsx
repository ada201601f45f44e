import { useEffect, useRef, useState, type ReactNode } from "react";
import { watchFirstView } from "../../lib/in-view";

/** Properties of `RevealSection`. */
export interface RevealSectionProps {
  readonly className: string;
  /** Accessible name of the section (its heading's id). */
  readonly labelledBy?: string;
  readonly children?: ReactNode;
}

type Phase = "static" | "waiting" | "in-view";

/**
 * A landing section whose motion starts once, when it first comes into view. Until the
 * script runs (and wherever there is no observer) it shows its final state: the section
 * only holds its motion back ("qnl-reveal") once something is watching for it.
 */
export function RevealSection({ className, labelledBy, children }: RevealSectionProps) {
  const ref = useRef<HTMLElement>(null);
  const [phase, setPhase] = useState<Phase>("static");

  useEffect(() => {
    const section = ref.current;
    if (section === null) return;
    const Observer = typeof IntersectionObserver === "undefined" ? undefined : IntersectionObserver;
    const stop = watchFirstView(section, () => setPhase("in-view"), Observer);
    if (stop === null) return;
    setPhase((current) => (current === "static" ? "waiting" : current));
    return stop;
  }, []);

  const classes = [className, phase !== "static" ? "qnl-reveal" : "", phase === "in-view" ? "qnl-in-view" : ""];
  return (
    <section ref={ref} className={classes.filter(Boolean).join(" ")} aria-labelledby={labelledBy}>
      {children}
    </section>
  );
}
