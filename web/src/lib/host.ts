// Detecting the desktop host and reaching the command bridge it injects into every page
// before page scripts run.

/** Global name of the bridge object: `{ invoke(command, args) }`. */
export const HOST_BRIDGE_GLOBAL = "__QNL_HOST__";
/** Global names of the host's other markers: its public API object and its metadata object. */
export const HOST_API_GLOBAL = "__QNL_HOST_API__";
export const HOST_META_GLOBAL = "__QNL_HOST_META__";
/** Global flag that the host may set to true. */
export const HOST_FLAG_GLOBAL = "__QNL_IN_HOST__";

/** Message of the rejection of a host call made outside the host. */
export const NOT_IN_HOST = "not running in the desktop host";

/** The injected bridge: resolves with the command's JSON result or rejects with its error value. */
export interface HostInvoker {
  invoke(command: string, args?: Readonly<Record<string, unknown>>): Promise<unknown>;
}

type Scope = Readonly<Record<string, unknown>>;

function currentScope(): Scope {
  return globalThis as unknown as Scope;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return (typeof value === "object" || typeof value === "function") && value !== null;
}

/** True when the page runs inside the desktop host (the bridge or another host marker is present). */
export function isInHost(scope: Scope = currentScope()): boolean {
  return (
    isObject(scope[HOST_BRIDGE_GLOBAL]) ||
    isObject(scope[HOST_API_GLOBAL]) ||
    isObject(scope[HOST_META_GLOBAL]) ||
    scope[HOST_FLAG_GLOBAL] === true
  );
}

/** The injected bridge, or null when there is none that can be called. */
export function hostInvoker(scope: Scope = currentScope()): HostInvoker | null {
  const bridge = scope[HOST_BRIDGE_GLOBAL];
  if (!isObject(bridge) || typeof bridge.invoke !== "function") return null;
  return bridge as unknown as HostInvoker;
}
