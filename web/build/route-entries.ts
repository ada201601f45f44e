// Vite plugin that gives every route of src/routes.ts its own client entry script, which
// hydrates the route's pre-rendered markup. Pages therefore need no entry file of their own.
import { existsSync } from "node:fs";
import { join } from "node:path";
import type { Plugin } from "vite";
import type { RouteEntry } from "../src/routes.ts";

const PREFIX = "virtual:qnl-route/";

/** Source of the entry module of the page in `folder`. */
export function routeEntrySource(folder: string): string {
  return [
    'import { hydratePage } from "/src/app/hydrate-page.tsx";',
    `import Page from "/src/pages/${folder}/page.tsx";`,
    "hydratePage(Page);",
    "",
  ].join("\n");
}

/** The plugin; `root` is the page project folder. */
export function routeEntries(routes: readonly RouteEntry[], root: string): Plugin {
  return {
    name: "qnl-route-entries",
    apply: (_config, env) => env.command === "build" && !env.isSsrBuild,
    config() {
      for (const route of routes) {
        const page = join(root, "src", "pages", route.folder, "page.tsx");
        if (!existsSync(page)) throw new Error(`route ${route.path}: missing ${page}`);
      }
      const input = Object.fromEntries(routes.map((route) => [route.folder, PREFIX + route.folder]));
      return { build: { rollupOptions: { input } } };
    },
    resolveId(id) {
      return id.startsWith(PREFIX) ? `\0${id}` : undefined;
    },
    load(id) {
      return id.startsWith(`\0${PREFIX}`) ? routeEntrySource(id.slice(PREFIX.length + 1)) : undefined;
    },
  };
}
