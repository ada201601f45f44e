// Who the current user is, resolved once per page load.
import type { Identity } from "./local-identity";

/** "loading" until resolved, then "authed" with a user or "anon" without. */
export type IdentityStatus = "loading" | "authed" | "anon";

/** What `useIdentity` answers. */
export interface IdentityState {
  readonly user: Identity | null;
  readonly status: IdentityStatus;
}

/** Site-server path of the current user. */
export const IDENTITY_PATH = "/api/auth/me";

/** The unresolved state, also what pre-rendered markup shows. */
export const LOADING_IDENTITY: IdentityState = { user: null, status: "loading" };

/** What the store needs from the page. */
export interface IdentityStoreDeps {
  readonly fetch: (input: string, init: RequestInit) => Promise<Response>;
  readonly inHost: () => boolean;
  readonly localIdentity: () => Identity;
}

/** The identity of one page load. */
export interface IdentityStore {
  /** The current state; the same object until it changes. */
  getState(): IdentityState;
  /** Calls `listener` after every change; returns the unsubscribe function. */
  subscribe(listener: () => void): () => void;
  /** Starts the request unless one runs or the result is cached; resolves with the final state. */
  resolve(): Promise<IdentityState>;
  /** Forgets the result (and drops a request in flight) so that the next resolve asks again. */
  reset(): void;
}

function isRecord(value: unknown): value is Identity {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A store that asks the site server once and falls back to the local identity inside the host. */
export function createIdentityStore(deps: IdentityStoreDeps): IdentityStore {
  let state = LOADING_IDENTITY;
  let pending: Promise<IdentityState> | null = null;
  let generation = 0;
  const listeners = new Set<() => void>();

  const settle = (next: IdentityState): void => {
    state = next;
    for (const listener of [...listeners]) listener();
  };

  const fetchUser = async (): Promise<Identity | null> => {
    try {
      const response = await deps.fetch(IDENTITY_PATH, { cache: "no-store", credentials: "same-origin" });
      if (response.ok) {
        const body: unknown = await response.json();
        if (isRecord(body)) return body;
      }
    } catch {
      // A failed request or a body that is not JSON: no signed-in user.
    }
    return deps.inHost() ? deps.localIdentity() : null;
  };

  const store: IdentityStore = {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    resolve() {
      if (state.status !== "loading") return Promise.resolve(state);
      if (pending !== null) return pending;
      const mine = ++generation;
      pending = fetchUser().then((user) => {
        // A reset while the request ran made this answer stale: wait for a fresh one instead.
        if (mine !== generation) return store.resolve();
        pending = null;
        settle(user === null ? { user: null, status: "anon" } : { user, status: "authed" });
        return state;
      });
      return pending;
    },
    reset() {
      generation++;
      pending = null;
      if (state !== LOADING_IDENTITY) settle(LOADING_IDENTITY);
    },
  };
  return store;
}

/**
 * The user id a page works with: the `user` query value when it has one, else the
 * identity's `qnlUserId`, else "".
 */
export function effectiveUserId(queryUser: string | null | undefined, user: Identity | null): string {
  if (queryUser) return queryUser;
  return typeof user?.qnlUserId === "string" ? user.qnlUserId : "";
}
