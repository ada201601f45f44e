// Server half of the page build (bundled by Vite, called by run-build.mjs after the client
// build): renders every route into the client build's output folder, adds the icons and the
// download, and checks the result.
import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";
import { renderPage } from "../src/app/render-page";
import type { PageModule } from "../src/app/page-module";
import { routes } from "../src/routes";
import { writeIcons } from "./icons";
import { documentAssets, eagerScripts, type Manifest } from "./manifest";
import { outputProblems, routeFiles, routeListProblems } from "./output-layout";
import { readBuildSettings } from "./settings";

const pages = import.meta.glob<PageModule>("../src/pages/*/page.tsx", { eager: true });

/** Text of the download placeholder written when no real disk image is given. */
export const DISK_IMAGE_PLACEHOLDER =
  "Placeholder for Quenloft.dmg.\n" +
  "The macOS disk image is produced by the macOS build; this build ran on another system.\n";

function write(outDir: string, file: string, data: string | Uint8Array): void {
  const path = join(outDir, file);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, data);
}

function listFiles(dir: string): Map<string, Uint8Array> {
  const files = new Map<string, Uint8Array>();
  for (const entry of readdirSync(dir, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const path = join(entry.parentPath, entry.name);
    files.set(relative(dir, path).split(sep).join("/"), readFileSync(path));
  }
  return files;
}

/** Completes the client build in `outDir`. Throws an Error saying what is wrong or missing. */
export function prerender(outDir: string): void {
  const settings = readBuildSettings(process.env);
  const manifestFile = join(outDir, ".vite", "manifest.json");

  const listProblems = routeListProblems(routes);
  if (listProblems.length > 0) throw new Error(`route list:\n  ${listProblems.join("\n  ")}`);

  const manifest = JSON.parse(readFileSync(manifestFile, "utf8")) as Manifest;
  for (const route of routes) {
    const page = pages[`../src/pages/${route.folder}/page.tsx`];
    if (page === undefined) throw new Error(`route ${route.path}: no src/pages/${route.folder}/page.tsx`);
    const html = renderPage(page, documentAssets(manifest, route.folder));
    for (const file of routeFiles(route)) write(outDir, file, html);
  }

  writeIcons(outDir);
  const diskImage = join(outDir, "downloads", "Quenloft.dmg");
  mkdirSync(dirname(diskImage), { recursive: true });
  if (settings.diskImagePath !== null) copyFileSync(settings.diskImagePath, diskImage);
  else writeFileSync(diskImage, DISK_IMAGE_PLACEHOLDER);

  const eager = eagerScripts(manifest);
  rmSync(join(outDir, ".vite"), { recursive: true, force: true });
  const problems = outputProblems(routes, listFiles(outDir), eager);
  if (problems.length > 0) throw new Error(`page output is incomplete:\n  ${problems.join("\n  ")}`);
}

