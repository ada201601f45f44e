// Installs a stand-in for the bridge object that the desktop host injects.
import { HOST_BRIDGE_GLOBAL } from "../lib/host";

/** One call the page made through the bridge. */
export interface HostCall {
  readonly command: string;
  /** The arguments as passed; `argCount` tells whether any were passed at all. */
  readonly args: unknown;
  readonly argCount: number;
}

/** The installed fake. */
export interface FakeHost {
  readonly calls: HostCall[];
  uninstall(): void;
}

/** Answers each call with `answer(command, args)` (a value, or a rejected promise). */
export function installFakeHost(
  answer: (command: string, args: unknown) => Promise<unknown> = () => Promise.resolve(null),
): FakeHost {
  const calls: HostCall[] = [];
  const scope = globalThis as unknown as Record<string, unknown>;
  scope[HOST_BRIDGE_GLOBAL] = {
    invoke(...params: unknown[]): Promise<unknown> {
      const [command, args] = params as [string, unknown];
      calls.push({ command, args, argCount: params.length - 1 });
      return answer(command, args);
    },
  };
  return {
    calls,
    uninstall: () => {
      delete scope[HOST_BRIDGE_GLOBAL];
    },
  };
}
