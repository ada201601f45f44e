import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import { routeEntries } from "./build/route-entries.ts";
import { pageSettings, readBuildSettings } from "./build/settings.ts";
import { routes } from "./src/routes.ts";

const root = fileURLToPath(new URL(".", import.meta.url));

// Two builds share this file: the client build (one entry script per route, one stylesheet,
// all under /assets/ with content hashes) and the server build of build/prerender.ts, which
// renders every route into the client build's output. build/run-build.mjs runs both and
// chooses their output folders.
export default defineConfig(({ isSsrBuild }) => {
  const settings = readBuildSettings(process.env);
  return {
    root,
    publicDir: false,
    logLevel: "warn",
    define: { __QNL_BUILD_SETTINGS__: JSON.stringify(pageSettings(settings)) },
    plugins: [routeEntries(routes, root)],
    build: isSsrBuild
      ? {
          emptyOutDir: true,
          rollupOptions: { input: { prerender: "build/prerender.ts" } },
        }
      : {
          outDir: "out",
          emptyOutDir: true,
          assetsDir: "assets",
          manifest: true,
          cssCodeSplit: false,
          modulePreload: { polyfill: false },
          // The window's WebKit on the oldest supported macOS, and current browsers.
          target: ["safari15", "chrome111", "firefox114"],
          reportCompressedSize: false,
        },
    test: {
      include: ["src/**/*.test.{ts,tsx}", "build/**/*.test.{ts,tsx}"],
      environment: "node",
      // Worker threads start faster than processes; each test file still gets fresh modules.
      pool: "threads",
    },
  };
});
