// Tests against the real qnl-backend, inside the host with a fixture home: one backend per
// worker, the pages' fixed backend address mapped onto it, and a host bridge whose faults fail
// the test.
import type { Page } from "@playwright/test";
import { pagesBaseUrl, test as base, useHostBridge, withBackendAt } from "./fixtures.ts";
import type { HostBridge } from "./host-bridge.ts";
import { RealBackend } from "./real-backend.ts";

/** The test function with `realBackend` (per worker, training paused `stepDelayMs` after each step) and `realHost`. */
export function realHostTest(stepDelayMs: number) {
  return base.extend<{ realHost: HostBridge }, { realBackend: RealBackend }>({
    realBackend: [
      async ({}, use) => {
        const origin = new URL(pagesBaseUrl()).origin;
        const backend = await RealBackend.start([origin], ["--step-delay-ms", String(stepDelayMs)]);
        await use(backend);
        await backend.stop();
      },
      { scope: "worker" },
    ],
    // The pages' fixed backend address reaches the real service instead of the fake one.
    launchOptions: [
      async ({ launchOptions, realBackend }, use) => {
        await use(withBackendAt(launchOptions, realBackend.port));
      },
      { scope: "worker" },
    ],
    realHost: async ({ page, realBackend }, use) => {
      await useHostBridge(page, realBackend.url, use);
    },
  });
}

/** The page's local user id ("" before one is made). */
export const localUserId = (page: Page) => page.evaluate(() => localStorage.getItem("qnl.localUserId") ?? "");
