import { describe, expect, it } from "vitest";
import { platformWords } from "./platform-words";

describe("platformWords", () => {
  it.each([
    ["macos", "this Mac", "your Mac", "Apple Notes · read locally", "~/.qnl-dev/storage/users"],
    ["linux", "this computer", "your computer", "Note files · read locally", "~/.local/share/quenloft/storage/users"],
  ] as const)("words the %s build", (platform, thisComputer, yourComputer, notesDetail, usersDir) => {
    expect(platformWords(platform)).toEqual({ thisComputer, yourComputer, notesDetail, usersDir });
  });
});
