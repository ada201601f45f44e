// The query parameters of the page's address as a React hook.
import { useEffect, useState } from "react";

/**
 * The page's query parameters, or null until the page runs in the browser: pages are
 * rendered ahead of time without an address, so the first render must not depend on it.
 */
export function usePageQuery(): URLSearchParams | null {
  const [query, setQuery] = useState<URLSearchParams | null>(null);
  useEffect(() => setQuery(new URLSearchParams(window.location.search)), []);
  return query;
}

/**
 * The user id of a page that reads `user`: the query's value wins over the identity's; ""
 * while the query is not read yet, so that nothing starts for the wrong user.
 */
export function queryUserId(query: URLSearchParams | null, identityUserId: string | undefined): string {
  if (query === null) return "";
  return query.get("user") ?? identityUserId ?? "";
}
