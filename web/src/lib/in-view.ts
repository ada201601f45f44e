// Watching an element until it first comes into view.

/** Part of the element that must be visible. */
export const IN_VIEW_THRESHOLD = 0.15;
/** The viewport's bottom 10 % does not count as visible. */
export const IN_VIEW_ROOT_MARGIN = "0px 0px -10% 0px";

/** The observer constructor, passed in so that tests and old browsers can do without one. */
export type ObserverClass = new (
  callback: IntersectionObserverCallback,
  options?: IntersectionObserverInit,
) => IntersectionObserver;

/**
 * Calls `onView` once, the first time enough of `element` is in view, and stops watching.
 * Returns a function that stops watching early; null when there is no observer (the
 * caller then leaves the element in its final state).
 */
export function watchFirstView(element: Element, onView: () => void, Observer: ObserverClass | undefined): (() => void) | null {
  if (Observer === undefined) return null;
  let seen = false;
  const observer = new Observer(
    (entries) => {
      // A callback also comes when the element merely touches the view (ratio below the
      // threshold), so the ratio decides; the slack absorbs rounding at the crossing.
      if (seen || !entries.some((entry) => entry.isIntersecting && entry.intersectionRatio >= IN_VIEW_THRESHOLD - 0.001)) return;
      seen = true;
      observer.disconnect();
      onView();
    },
    { threshold: IN_VIEW_THRESHOLD, rootMargin: IN_VIEW_ROOT_MARGIN },
  );
  observer.observe(element);
  return () => observer.disconnect();
}
