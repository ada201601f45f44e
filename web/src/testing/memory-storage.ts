// An in-memory stand-in for local storage.

/** Storage over a Map; `failing` makes every call throw as a disabled storage does. */
export class MemoryStorage {
  readonly values = new Map<string, string>();
  failing = false;

  constructor(initial: Readonly<Record<string, string>> = {}) {
    for (const [key, value] of Object.entries(initial)) this.values.set(key, value);
  }

  getItem(key: string): string | null {
    if (this.failing) throw new Error("storage disabled");
    return this.values.get(key) ?? null;
  }

  setItem(key: string, value: string): void {
    if (this.failing) throw new Error("storage disabled");
    this.values.set(key, value);
  }

  removeItem(key: string): void {
    if (this.failing) throw new Error("storage disabled");
    this.values.delete(key);
  }
}
