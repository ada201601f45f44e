// Reading the client build's manifest: which files each route's document must link.
import type { DocumentAssets } from "../src/app/document";

/** One chunk of Vite's build manifest (the fields used here). */
export interface ManifestChunk {
  readonly file: string;
  readonly name?: string;
  readonly isEntry?: boolean;
  readonly imports?: readonly string[];
  readonly css?: readonly string[];
}

/** Vite's build manifest: key → chunk. */
export type Manifest = Readonly<Record<string, ManifestChunk>>;

/** The entry chunk named `name` (the route's folder). Throws when there is none. */
export function entryChunk(manifest: Manifest, name: string): ManifestChunk {
  const found = Object.values(manifest).find((chunk) => chunk.isEntry === true && chunk.name === name);
  if (found === undefined) throw new Error(`build manifest has no entry script for ${name}`);
  return found;
}

/** Files (relative to the output root) that `chunk` imports statically, directly or not. */
export function staticImports(manifest: Manifest, chunk: ManifestChunk): string[] {
  const files: string[] = [];
  const seen = new Set<string>();
  const visit = (keys: readonly string[] | undefined): void => {
    for (const key of keys ?? []) {
      if (seen.has(key)) continue;
      seen.add(key);
      const imported = manifest[key];
      if (imported === undefined) throw new Error(`build manifest: unknown import ${key}`);
      files.push(imported.file);
      visit(imported.imports);
    }
  };
  visit(chunk.imports);
  return files;
}

/** The site's one stylesheet. Throws unless the manifest names exactly one. */
export function stylesheetFile(manifest: Manifest): string {
  const sheets = new Set<string>();
  for (const chunk of Object.values(manifest)) {
    if (chunk.file.endsWith(".css")) sheets.add(chunk.file);
    for (const css of chunk.css ?? []) sheets.add(css);
  }
  if (sheets.size !== 1) throw new Error(`expected one stylesheet in the build manifest, found ${sheets.size}`);
  return [...sheets][0]!;
}

/** What the document of the route whose folder is `name` links, as absolute paths. */
export function documentAssets(manifest: Manifest, name: string): DocumentAssets {
  const entry = entryChunk(manifest, name);
  return {
    stylesheet: `/${stylesheetFile(manifest)}`,
    script: `/${entry.file}`,
    preloads: staticImports(manifest, entry).map((file) => `/${file}`),
  };
}

/** Every script that some entry loads at once (the entries and their static imports). */
export function eagerScripts(manifest: Manifest): Set<string> {
  const files = new Set<string>();
  for (const chunk of Object.values(manifest)) {
    if (chunk.isEntry !== true) continue;
    files.add(chunk.file);
    for (const file of staticImports(manifest, chunk)) files.add(file);
  }
  return files;
}
