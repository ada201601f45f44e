// The identity that pages make up inside the host, where no site server answers.

/** The current user as pages use it; records from the site server may carry more fields. */
export interface Identity {
  readonly id: string;
  readonly email: string;
  readonly qnlUserId: string;
  readonly [field: string]: unknown;
}

/** Local-storage key of the local user id; it survives restarts. */
export const LOCAL_USER_ID_KEY = "qnl.localUserId";

/** What making a local identity needs from the page's environment. */
export interface LocalIdentityEnv {
  /** Local storage, or null when the page may not use it. */
  readonly storage: Pick<Storage, "getItem" | "setItem"> | null;
  /** The cryptographic UUID generator, when the webview offers one. */
  readonly randomUUID: (() => string) | undefined;
  readonly random: () => number;
  readonly now: () => number;
}

/** The page's own environment. */
export function browserLocalIdentityEnv(): LocalIdentityEnv {
  let storage: Storage | null = null;
  try {
    // Reading the property itself throws where storage is disabled.
    storage = globalThis.localStorage ?? null;
  } catch {
    storage = null;
  }
  const crypto = globalThis.crypto as Crypto | undefined;
  const randomUUID = typeof crypto?.randomUUID === "function" ? () => crypto.randomUUID() : undefined;
  return { storage, randomUUID, random: Math.random, now: Date.now };
}

/** A new local user id: a random UUID, else "local-" + base-36 random digits + base-36 time. */
export function newLocalUserId(env: LocalIdentityEnv): string {
  if (env.randomUUID !== undefined) {
    try {
      return env.randomUUID();
    } catch {
      // Falls through to the time-based form.
    }
  }
  return `local-${env.random().toString(36).slice(2)}${env.now().toString(36)}`;
}

function readStored(env: LocalIdentityEnv): string | null {
  try {
    return env.storage?.getItem(LOCAL_USER_ID_KEY) ?? null;
  } catch {
    return null;
  }
}

/**
 * The local user id: the stored value, else a new one that is stored. Without usable
 * storage the new id lives only as long as the page.
 */
export function localUserId(env: LocalIdentityEnv): string {
  const stored = readStored(env);
  if (stored) return stored;
  const id = newLocalUserId(env);
  try {
    env.storage?.setItem(LOCAL_USER_ID_KEY, id);
  } catch {
    // Storage full or refused: the id still serves this page.
  }
  return id;
}

/** The `LocalIdentity` record: id, id + "@local", id. */
export function localIdentity(env: LocalIdentityEnv): Identity {
  const id = localUserId(env);
  return { id, email: `${id}@local`, qnlUserId: id };
}
