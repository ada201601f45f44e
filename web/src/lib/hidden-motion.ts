// Pausing the pages' motion while nobody can see it: the window minimised or hidden.

/** Attribute on the root element while the document is hidden; global.css pauses every animation under it. */
export const HIDDEN_ATTRIBUTE = "data-qnl-hidden";

/** What the watch needs of the document. */
export interface VisibilityDocument {
  readonly visibilityState: DocumentVisibilityState;
  readonly documentElement: Pick<Element, "setAttribute" | "removeAttribute">;
  addEventListener(type: "visibilitychange", listener: () => void): void;
  removeEventListener(type: "visibilitychange", listener: () => void): void;
}

/** Keeps the root's hidden attribute in step with the document's visibility; returns the stop function. */
export function pauseMotionWhileHidden(doc: VisibilityDocument): () => void {
  const update = () => {
    if (doc.visibilityState === "hidden") doc.documentElement.setAttribute(HIDDEN_ATTRIBUTE, "");
    else doc.documentElement.removeAttribute(HIDDEN_ATTRIBUTE);
  };
  update();
  doc.addEventListener("visibilitychange", update);
  return () => doc.removeEventListener("visibilitychange", update);
}
