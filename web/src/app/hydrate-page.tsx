// Client start of every page: attaches React to the pre-rendered markup.
import type { ComponentType } from "react";
import { hydrateRoot } from "react-dom/client";
import { pauseMotionWhileHidden } from "../lib/hidden-motion";
import "../styles/global.css";

/** Hydrates the markup in #root that the build rendered from the same `Page`. */
export function hydratePage(Page: ComponentType): void {
  const container = document.getElementById("root");
  if (container === null) throw new Error("page markup has no #root element");
  hydrateRoot(container, <Page />);
  pauseMotionWhileHidden(document);
}
