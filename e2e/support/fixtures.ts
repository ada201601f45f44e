import {
  expect,
  test as base,
  type ConsoleMessage,
  type LaunchOptions,
  type Locator,
  type Page,
} from "@playwright/test";
import { mkdirSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { FakeBackend } from "./fake-backend.ts";
import { FixtureHome } from "./fixture-home.ts";
import { HostBridge } from "./host-bridge.ts";

const screenshotDir = resolve(dirname(fileURLToPath(import.meta.url)), "..", "artifacts", "screenshots");

/**
 * The backend address compiled into the pages (the page build's QNL_WEB_BACKEND_URL);
 * QNL_E2E_PAGE_BACKEND overrides it when the pages under test were built with another one.
 */
export const PAGE_BACKEND_URL = process.env.QNL_E2E_PAGE_BACKEND ?? "http://127.0.0.1:8000";

type WorkerFixtures = {
  // The fake backend service of this worker; every test starts with it reset.
  backendServer: FakeBackend;
};

type Fixtures = {
  // The fake backend, reset for this test: script answers with on(), read requests.
  backend: FakeBackend;
  // The host bridge of this test (with its fixture home); call host.install() before goto
  // to run the page inside the host.
  host: HostBridge;
  // Saves a full-page screenshot as artifacts/screenshots/<name>.png and returns its path.
  shot: (name: string) => Promise<string>;
  // Uncaught page errors and console errors seen so far; each test fails if any remain.
  pageErrors: string[];
};

// The base test of every page test: pages come from the server that the global setup
// started, and a page that throws fails its test.
export const test = base.extend<Fixtures, WorkerFixtures>({
  backendServer: [
    async ({}, use) => {
      const server = await FakeBackend.start();
      await use(server);
      await server.stop();
    },
    { scope: "worker" },
  ],
  // The browser reaches the pages' fixed backend address at the worker's fake backend: the
  // host-resolver rule maps that host and port to the fake one's, so the page's origin,
  // CORS and streaming are exactly as with the real service.
  launchOptions: [
    async ({ launchOptions, backendServer }, use) => {
      await use(withBackendAt(launchOptions, backendServer.port));
    },
    { scope: "worker" },
  ],
  backend: async ({ backendServer }, use) => {
    backendServer.reset();
    await use(backendServer);
    backendServer.reset();
  },
  host: async ({ backend, page }, use) => {
    await useHostBridge(page, backend.url, use);
  },
  baseURL: async ({}, use) => {
    await use(pagesBaseUrl());
  },
  pageErrors: [
    async ({ page }, use) => {
      const errors: string[] = [];
      page.on("pageerror", (error) => errors.push(`pageerror: ${error.message}`));
      page.on("console", (message) => {
        // A failed answer of the backend is the browser's network log, not a page fault:
        // tests script such answers on purpose and check what the page shows instead.
        if (message.type() !== "error" || isBackendResourceLog(message)) return;
        errors.push(`console: ${message.text()}`);
      });
      await use(errors);
      expect(errors, "errors raised by the page").toEqual([]);
    },
    { auto: true },
  ],
  shot: async ({ page }, use) => {
    mkdirSync(screenshotDir, { recursive: true });
    await use(async (name: string) => {
      const path = resolve(screenshotDir, `${name}.png`);
      await page.screenshot({ path, fullPage: true });
      return path;
    });
  },
});

export { expect };

/** The address of the pages' server that the global setup started. */
export function pagesBaseUrl(): string {
  const url = process.env.QNL_E2E_BASE_URL;
  if (!url) throw new Error("QNL_E2E_BASE_URL is not set: run through playwright.config.ts");
  return url;
}

/**
 * `launchOptions` with a host-resolver rule that sends the pages' fixed backend address to
 * 127.0.0.1:`port`, so the page's origin, CORS and streaming are exactly as with the service.
 */
export function withBackendAt(launchOptions: LaunchOptions, port: number): LaunchOptions {
  const page = new URL(PAGE_BACKEND_URL);
  const hostPort = `${page.hostname}:${page.port || (page.protocol === "https:" ? "443" : "80")}`;
  const rule = `--host-resolver-rules=MAP ${hostPort} 127.0.0.1:${port}`;
  return { ...launchOptions, args: [...(launchOptions.args ?? []), rule] };
}

/**
 * Hands `use` a host bridge over a fresh fixture home whose commands reach `backendUrl`;
 * removes the home afterwards and fails the test on any fault of the real host.
 */
export async function useHostBridge(
  page: Page,
  backendUrl: string,
  use: (host: HostBridge) => Promise<void>,
): Promise<void> {
  const home = new FixtureHome();
  const host = new HostBridge(home, backendUrl, page);
  await use(host);
  home.remove();
  expect(host.hostFaults, "faults of the real host").toEqual([]);
}

// Failed answers of the backend, and of the site server's "/api/" paths that tests stand in
// for with page.route, are scripted on purpose.
function isBackendResourceLog(message: ConsoleMessage): boolean {
  if (!message.text().startsWith("Failed to load resource")) return false;
  const url = message.location().url;
  return url.startsWith(`${PAGE_BACKEND_URL}/`) || isSiteApiUrl(url);
}

function isSiteApiUrl(url: string): boolean {
  const base = process.env.QNL_E2E_BASE_URL;
  return base !== undefined && url.startsWith(`${base.replace(/\/$/, "")}/api/`);
}

// How much of the least visible element of `elements` the user sees: the product of the
// opacities of the element and all its ancestors (1 = fully shown), or NaN for no element.
export async function shownOpacity(elements: Locator): Promise<number> {
  return elements.evaluateAll((nodes) => {
    let least = Number.NaN;
    for (const element of nodes) {
      let opacity = 1;
      for (let node: Element | null = element; node; node = node.parentElement) {
        opacity *= Number(getComputedStyle(node).opacity);
      }
      least = Number.isNaN(least) ? opacity : Math.min(least, opacity);
    }
    return least;
  });
}

// Stops the animation clock of `page` (Chromium only), so that what a test sees right after
// loading does not depend on how fast the machine is; finishAnimations still works.
export async function holdAnimations(page: Page): Promise<void> {
  const session = await page.context().newCDPSession(page);
  await session.send("Animation.enable");
  await session.send("Animation.setPlaybackRate", { playbackRate: 0 });
}

// Runs every CSS animation of the page to its end state at once.
export async function finishAnimations(page: Page): Promise<void> {
  await page.evaluate(() => {
    for (const animation of document.getAnimations()) {
      // Infinite animations (the pulsing dot) cannot finish; they are left running.
      if (animation.effect?.getComputedTiming().endTime !== Infinity) animation.finish();
    }
  });
}

// Holds the page's timers (setTimeout, setInterval, Date): they run only when the test moves
// the clock on with page.clock.runFor(ms). Call before goto.
export async function holdClock(page: Page): Promise<void> {
  const start = new Date("2030-01-01T09:00:00Z").getTime();
  await page.clock.install({ time: start });
  // Far enough ahead that the real time passing since install cannot overtake it.
  await page.clock.pauseAt(start + 60_000);
}

// Lets work that the page started run its promise chains, also while its clock is held
// (message-channel turns are not timers).
export async function settlePage(page: Page): Promise<void> {
  await page.evaluate(async () => {
    for (let turn = 0; turn < 3; turn++) {
      await new Promise<void>((done) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => done();
        channel.port2.postMessage(null);
      });
    }
  });
}
