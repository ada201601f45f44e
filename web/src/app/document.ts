// The HTML document around a pre-rendered page body: the site's shared head (title,
// description, theme colours, icons) and the page's stylesheet and scripts.
import type { MetaTag, PageHead } from "./page-module";

/** Title of every page that does not set its own. */
export const SITE_TITLE = "The Quenloft";
/** Description of every page that does not set its own. */
export const SITE_DESCRIPTION = "Train an AI model on your own writing. You own it. Host it. Take it anywhere.";

/** Built files that a document links, as absolute paths ("/assets/…"). */
export interface DocumentAssets {
  readonly stylesheet: string;
  /** The page's entry script (a module). */
  readonly script: string;
  /** Scripts that the entry imports statically, preloaded in parallel. */
  readonly preloads: readonly string[];
}

const ESCAPES: Readonly<Record<string, string>> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
};

/** `text` escaped for use as HTML text or a quoted attribute value. */
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (char) => ESCAPES[char] ?? char);
}

function metaTag(tag: MetaTag): string {
  const [key, value] = "name" in tag ? ["name", tag.name] : ["property", tag.property];
  return `<meta ${key}="${escapeHtml(value)}" content="${escapeHtml(tag.content)}">`;
}

/** The complete document of a page whose body markup is `bodyHtml` (already rendered). */
export function renderDocument(head: PageHead | undefined, assets: DocumentAssets, bodyHtml: string): string {
  const lines = [
    "<!DOCTYPE html>",
    '<html lang="en">',
    "<head>",
    '<meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1">',
    `<title>${escapeHtml(head?.title ?? SITE_TITLE)}</title>`,
    `<meta name="description" content="${escapeHtml(head?.description ?? SITE_DESCRIPTION)}">`,
    ...(head?.noIndex ? ['<meta name="robots" content="noindex">'] : []),
    '<meta name="theme-color" media="(prefers-color-scheme: light)" content="#ffffff">',
    '<meta name="theme-color" media="(prefers-color-scheme: dark)" content="#000000">',
    ...(head?.meta ?? []).map(metaTag),
    '<link rel="icon" href="/favicon.ico" sizes="32x32">',
    '<link rel="icon" href="/icon.svg" type="image/svg+xml">',
    '<link rel="icon" href="/icon.png" type="image/png" sizes="256x256">',
    '<link rel="apple-touch-icon" href="/icon.png">',
    `<link rel="stylesheet" href="${escapeHtml(assets.stylesheet)}">`,
    `<script type="module" src="${escapeHtml(assets.script)}"></script>`,
    ...assets.preloads.map((href) => `<link rel="modulepreload" href="${escapeHtml(href)}">`),
    "</head>",
    "<body>",
    `<div id="root">${bodyHtml}</div>`,
    "</body>",
    "</html>",
    "",
  ];
  return lines.join("\n");
}
