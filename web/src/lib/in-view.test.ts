import { describe, expect, it } from "vitest";
import { IN_VIEW_ROOT_MARGIN, IN_VIEW_THRESHOLD, watchFirstView, type ObserverClass } from "./in-view";

// An observer whose callback the test calls with the ratios it wants.
function fakeObserver() {
  const made: { callback: IntersectionObserverCallback; options?: IntersectionObserverInit; observed: Element[]; disconnected: boolean }[] = [];
  const Observer = class {
    constructor(callback: IntersectionObserverCallback, options?: IntersectionObserverInit) {
      made.push({ callback, options, observed: [], disconnected: false });
    }
    observe(element: Element) {
      made.at(-1)!.observed.push(element);
    }
    disconnect() {
      made.at(-1)!.disconnected = true;
    }
  } as unknown as ObserverClass;
  const report = (ratio: number) =>
    made.at(-1)!.callback(
      [{ isIntersecting: ratio > 0, intersectionRatio: ratio } as IntersectionObserverEntry],
      {} as IntersectionObserver,
    );
  return { Observer, made, report };
}

const element = {} as Element;

describe("watchFirstView", () => {
  it("watches with a 15 % threshold and the bottom 10 % left out", () => {
    const fake = fakeObserver();
    watchFirstView(element, () => {}, fake.Observer);
    expect(fake.made[0]?.options).toEqual({ threshold: IN_VIEW_THRESHOLD, rootMargin: IN_VIEW_ROOT_MARGIN });
    expect(IN_VIEW_THRESHOLD).toBe(0.15);
    expect(IN_VIEW_ROOT_MARGIN).toBe("0px 0px -10% 0px");
    expect(fake.made[0]?.observed).toEqual([element]);
  });

  it("calls back once, at the first report of enough visibility, and then stops watching", () => {
    const fake = fakeObserver();
    let calls = 0;
    watchFirstView(element, () => calls++, fake.Observer);
    fake.report(0);
    fake.report(0.05); // touching the view is not enough
    expect(calls).toBe(0);
    fake.report(0.15);
    expect(calls).toBe(1);
    expect(fake.made[0]?.disconnected).toBe(true);
    fake.report(0);
    fake.report(0.8);
    expect(calls).toBe(1);
  });

  it("stops early when asked, and does nothing without an observer", () => {
    const fake = fakeObserver();
    const stop = watchFirstView(element, () => {}, fake.Observer);
    stop?.();
    expect(fake.made[0]?.disconnected).toBe(true);
    expect(watchFirstView(element, () => {}, undefined)).toBeNull();
  });
});
