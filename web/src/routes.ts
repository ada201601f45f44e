// Every page route of the site. Adding a page: create src/pages/<folder>/page.tsx and add
// one line here. This file is plain data because the build configuration imports it.

/** One pre-rendered route. */
export interface RouteEntry {
  /** URL path of the route, "/" or "/name" without a trailing slash. */
  readonly path: string;
  /** Folder under src/pages/ holding the route's page.tsx. */
  readonly folder: string;
  /** Further output files (relative to the output root) that get the same document. */
  readonly alsoWrittenTo?: readonly string[];
}

export const routes: readonly RouteEntry[] = [
  { path: "/", folder: "landing" },
  { path: "/welcome", folder: "welcome" },
  { path: "/connect", folder: "connect" },
  { path: "/curate", folder: "curate" },
  { path: "/train", folder: "train" },
  { path: "/eval", folder: "eval" },
  { path: "/first-meeting", folder: "first-meeting" },
  { path: "/chat", folder: "chat" },
  { path: "/download", folder: "download" },
  { path: "/sign-in", folder: "sign-in" },
  { path: "/other-platforms", folder: "other-platforms" },
  { path: "/contact", folder: "contact" },
  { path: "/terms", folder: "terms" },
  { path: "/privacy", folder: "privacy" },
  { path: "/404", folder: "not-found", alsoWrittenTo: ["404.html"] },
];
