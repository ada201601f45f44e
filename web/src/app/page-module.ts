// What a page folder's page.tsx provides.
import type { ComponentType } from "react";

/** One extra <meta> element: `name` or `property` with its `content`. */
export type MetaTag =
  | { readonly name: string; readonly content: string }
  | { readonly property: string; readonly content: string };

/** Document head of a page; anything left out takes the site's default. */
export interface PageHead {
  readonly title?: string;
  readonly description?: string;
  /** Asks search engines not to index the page. */
  readonly noIndex?: boolean;
  readonly meta?: readonly MetaTag[];
}

/** A page.tsx module: the page component as default export and an optional `head`. */
export interface PageModule {
  readonly default: ComponentType;
  readonly head?: PageHead;
}
