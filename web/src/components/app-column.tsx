import type { ReactNode } from "react";
import { LogoMark } from "./logo-mark";

/** Properties of `AppColumn`. */
export interface AppColumnProps {
  /** Width of the column in CSS pixels (520 connect, 620 curate and train, 560 eval). */
  readonly width: number;
  /** The small uppercase step label beside the mark. */
  readonly step: string;
  readonly title: ReactNode;
  readonly subtitle?: ReactNode;
  readonly children?: ReactNode;
}

/** The frame of the app pages: a centred column under a header of mark and step label. */
export function AppColumn({ width, step, title, subtitle, children }: AppColumnProps) {
  return (
    <main className="qnl-app-page">
      <div className="qnl-app-column" style={{ maxWidth: width }}>
        <header className="qnl-app-header">
          <LogoMark size={32} />
          <span className="qnl-app-step">{step}</span>
        </header>
        <h1 className="qnl-app-title">{title}</h1>
        {subtitle !== undefined && <p className="qnl-app-subtitle">{subtitle}</p>}
        {children}
      </div>
    </main>
  );
}
