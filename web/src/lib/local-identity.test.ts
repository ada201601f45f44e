import { describe, expect, it } from "vitest";
import { MemoryStorage } from "../testing/memory-storage";
import { localIdentity, LOCAL_USER_ID_KEY, newLocalUserId, type LocalIdentityEnv } from "./local-identity";

const UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

function env(overrides: Partial<LocalIdentityEnv> = {}): LocalIdentityEnv {
  return {
    storage: new MemoryStorage(),
    randomUUID: () => UUID,
    random: () => 0.5,
    now: () => 1_700_000_000_000,
    ...overrides,
  };
}

describe("localIdentity", () => {
  it("makes a UUID, stores it, and builds the record from it", () => {
    const storage = new MemoryStorage();
    expect(localIdentity(env({ storage }))).toEqual({ id: UUID, email: `${UUID}@local`, qnlUserId: UUID });
    expect(storage.values.get(LOCAL_USER_ID_KEY)).toBe(UUID);
  });

  it("reads the stored id back, so two page loads get the same identity", () => {
    const storage = new MemoryStorage();
    let n = 0;
    const first = localIdentity(env({ storage, randomUUID: () => `id-${++n}` }));
    const second = localIdentity(env({ storage, randomUUID: () => `id-${++n}` }));
    expect(second).toEqual(first);
    expect(n).toBe(1);
  });

  it("uses a value stored earlier as it is", () => {
    const storage = new MemoryStorage({ [LOCAL_USER_ID_KEY]: "local-abc" });
    expect(localIdentity(env({ storage })).qnlUserId).toBe("local-abc");
  });

  it("replaces an empty stored value", () => {
    const storage = new MemoryStorage({ [LOCAL_USER_ID_KEY]: "" });
    expect(localIdentity(env({ storage })).id).toBe(UUID);
    expect(storage.values.get(LOCAL_USER_ID_KEY)).toBe(UUID);
  });

  it('falls back to "local-" + base-36 digits without a UUID generator', () => {
    const storage = new MemoryStorage();
    const identity = localIdentity(env({ storage, randomUUID: undefined, random: () => 0.123456789 }));
    const expected = `local-${(0.123456789).toString(36).slice(2)}${(1_700_000_000_000).toString(36)}`;
    expect(identity.id).toBe(expected);
    expect(identity.id).toMatch(/^local-[0-9a-z]+$/);
    expect(identity.email).toBe(`${expected}@local`);
    expect(storage.values.get(LOCAL_USER_ID_KEY)).toBe(expected);
  });

  it("falls back as well when the generator throws", () => {
    const throwing = () => {
      throw new Error("insecure context");
    };
    expect(newLocalUserId(env({ randomUUID: throwing }))).toMatch(/^local-[0-9a-z]+$/);
  });

  it("still answers when storage refuses every call, or there is none", () => {
    const storage = new MemoryStorage();
    storage.failing = true;
    expect(localIdentity(env({ storage })).id).toBe(UUID);
    expect(localIdentity(env({ storage: null })).id).toBe(UUID);
  });
});
