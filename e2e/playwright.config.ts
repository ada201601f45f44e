import { defineConfig } from "@playwright/test";
import { chromiumArgs, chromiumPath } from "./support/browser.ts";

// Every test runs in Debian's Chromium against one `qnl-desktop serve` started by the global
// setup; nothing is downloaded. Artifacts (screenshots, traces of failures) go to artifacts/.
export default defineConfig({
  testDir: "tests",
  outputDir: "artifacts/test-results",
  globalSetup: "./support/global-setup.ts",
  timeout: 30_000,
  expect: { timeout: 5_000 },
  fullyParallel: true,
  workers: 2,
  forbidOnly: !!process.env.CI,
  reporter: [["list"]],
  use: {
    browserName: "chromium",
    launchOptions: { executablePath: chromiumPath(), args: chromiumArgs },
    viewport: { width: 1280, height: 800 },
    screenshot: "only-on-failure",
    trace: "retain-on-failure",
  },
});
