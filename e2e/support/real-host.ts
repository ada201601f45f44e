// Tests against the real qnl-backend, inside the host with a fixture home: one backend per
// worker, the pages' fixed backend address mapped onto it, and a host bridge whose faults fail
// the test.
import type { Page } from "@playwright/test";
import { expect, PAGE_BACKEND_URL, test as base } from "./fixtures.ts";
import { FixtureHome } from "./fixture-home.ts";
import { HostBridge } from "./host-bridge.ts";
import { RealBackend } from "./real-backend.ts";

/** The test function with `realBackend` (per worker, training paused `stepDelayMs` after each step) and `realHost`. */
export function realHostTest(stepDelayMs: number) {
  return base.extend<{ realHost: HostBridge }, { realBackend: RealBackend }>({
    realBackend: [
      async ({}, use) => {
        const pages = process.env.QNL_E2E_BASE_URL;
        if (!pages) throw new Error("QNL_E2E_BASE_URL is not set: run through playwright.config.ts");
        const backend = await RealBackend.start([new URL(pages).origin], ["--step-delay-ms", String(stepDelayMs)]);
        await use(backend);
        await backend.stop();
      },
      { scope: "worker" },
    ],
    // The pages' fixed backend address reaches the real service instead of the fake one.
    launchOptions: [
      async ({ launchOptions, realBackend }, use) => {
        const page = new URL(PAGE_BACKEND_URL);
        const rule = `--host-resolver-rules=MAP ${page.hostname}:${page.port || "80"} 127.0.0.1:${realBackend.port}`;
        await use({ ...launchOptions, args: [...(launchOptions.args ?? []), rule] });
      },
      { scope: "worker" },
    ],
    realHost: async ({ page, realBackend }, use) => {
      const home = new FixtureHome();
      const host = new HostBridge(home, realBackend.url, page);
      await use(host);
      home.remove();
      expect(host.hostFaults, "faults of the real host").toEqual([]);
    },
  });
}

/** The page's local user id ("" before one is made). */
export const localUserId = (page: Page) => page.evaluate(() => localStorage.getItem("qnl.localUserId") ?? "");
