// The page-wide identity as a React hook.
import { useEffect, useSyncExternalStore } from "react";
import { isInHost } from "./host";
import { createIdentityStore, LOADING_IDENTITY, type IdentityState, type IdentityStore } from "./identity-store";
import { browserLocalIdentityEnv, localIdentity } from "./local-identity";

let pageStore: IdentityStore | undefined;

/** The identity store of this page load, made on first use. */
export function pageIdentityStore(): IdentityStore {
  pageStore ??= createIdentityStore({
    fetch: (input, init) => globalThis.fetch(input, init),
    inHost: () => isInHost(),
    localIdentity: () => localIdentity(browserLocalIdentityEnv()),
  });
  return pageStore;
}

const serverState = (): IdentityState => LOADING_IDENTITY;

/** `useIdentity` over a given store. */
export function useIdentityFrom(store: IdentityStore): IdentityState {
  const state = useSyncExternalStore(store.subscribe, store.getState, serverState);
  const loading = state.status === "loading";
  useEffect(() => {
    if (loading) void store.resolve();
  }, [store, loading]);
  return state;
}

/**
 * The current user and whether it is known yet. The first caller of a page load starts the
 * one request to the site server; the component re-renders once the identity is resolved.
 */
export function useIdentity(): IdentityState {
  return useIdentityFrom(pageIdentityStore());
}

/** Forgets the page's identity so that the next `useIdentity` resolves it again. */
export function resetIdentity(): void {
  pageIdentityStore().reset();
}
