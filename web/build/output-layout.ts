// Where each route's document goes in the output folder, and the checks that the finished
// output has the layout the host's asset resolver expects.
import type { RouteEntry } from "../src/routes";

/** Output files of a route, relative to the output root: "/" → "index.html", "/x" → "x/index.html". */
export function routeFiles(route: RouteEntry): string[] {
  const main = route.path === "/" ? "index.html" : `${route.path.slice(1)}/index.html`;
  return [main, ...(route.alsoWrittenTo ?? [])];
}

/** Problems with the route list itself: bad paths or folder names, duplicates. */
export function routeListProblems(routes: readonly RouteEntry[]): string[] {
  const problems: string[] = [];
  const seenPaths = new Set<string>();
  const seenFiles = new Set<string>();
  for (const route of routes) {
    if (!/^\/([a-z0-9]+(-[a-z0-9]+)*)?$/.test(route.path)) {
      problems.push(`route path ${JSON.stringify(route.path)}: expected "/" or "/kebab-case-name"`);
    }
    if (!/^[a-z0-9]+(-[a-z0-9]+)*$/.test(route.folder)) {
      problems.push(`route ${route.path}: folder ${JSON.stringify(route.folder)} is not a kebab-case name`);
    }
    if (seenPaths.has(route.path)) problems.push(`route ${route.path} is listed twice`);
    seenPaths.add(route.path);
    for (const file of routeFiles(route)) {
      if (seenFiles.has(file)) problems.push(`route ${route.path}: ${file} is written by another route too`);
      seenFiles.add(file);
    }
  }
  if (!seenPaths.has("/")) problems.push('no route for "/": the landing page answers every unknown path');
  return problems;
}

/** The finished output as seen by the checks: relative file path → bytes. */
export type OutputFiles = ReadonlyMap<string, Uint8Array>;

/** Files that every build writes besides the routes. */
export const FIXED_FILES: readonly string[] = [
  "favicon.ico",
  "icon.png",
  "apple-icon.png",
  "icon-1024.png",
  "icon.svg",
  "downloads/Quenloft.dmg",
];

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  return a.length === b.length && a.every((byte, i) => byte === b[i]);
}

/**
 * Problems with a finished output: missing route documents or fixed files, copies of a
 * route that differ, anything but one stylesheet, build-only files left behind, or a host
 * module that an entry script loads eagerly.
 */
export function outputProblems(
  routes: readonly RouteEntry[],
  files: OutputFiles,
  eagerChunks: ReadonlySet<string> = new Set(),
): string[] {
  const problems: string[] = [];
  for (const route of routes) {
    const [main, ...copies] = routeFiles(route);
    const bytes = main === undefined ? undefined : files.get(main);
    if (bytes === undefined) {
      problems.push(`missing ${main}`);
      continue;
    }
    for (const copy of copies) {
      const other = files.get(copy);
      if (other === undefined) problems.push(`missing ${copy}`);
      else if (!sameBytes(bytes, other)) problems.push(`${copy} differs from ${main}`);
    }
  }
  for (const file of FIXED_FILES) if (!files.has(file)) problems.push(`missing ${file}`);
  const stylesheets = [...files.keys()].filter((file) => file.endsWith(".css"));
  if (stylesheets.length !== 1) problems.push(`expected one stylesheet, found ${stylesheets.length}`);
  for (const file of files.keys()) {
    if (file.startsWith(".") || file.includes("/.")) problems.push(`build-only file left in the output: ${file}`);
    if (file.endsWith(".js") && !file.startsWith("assets/")) problems.push(`script outside assets/: ${file}`);
    if (/(^|\/)(host-bridge|document-picker)-[^/]*\.js$/.test(file) && eagerChunks.has(file)) {
      problems.push(`${file} is loaded by a page's entry script instead of on first use`);
    }
  }
  return problems;
}
