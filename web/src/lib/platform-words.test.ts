import { describe, expect, it } from "vitest";
import { platformWords } from "./platform-words";

describe("platformWords", () => {
  it.each([
    ["macos", "this Mac", "your Mac", "in our enclave", "~/.qnl-dev/storage/users"],
    ["linux", "this computer", "your computer", "on this computer", "~/.local/share/quenloft/storage/users"],
  ] as const)("words the %s build", (platform, thisComputer, yourComputer, trainingPlace, usersDir) => {
    expect(platformWords(platform)).toEqual({ thisComputer, yourComputer, trainingPlace, usersDir });
  });
});
