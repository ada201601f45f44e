import { describe, expect, it } from "vitest";
import { platformWords } from "./platform-words";

describe("platformWords", () => {
  it.each([
    ["macos", "this Mac", "your Mac", "Apple Notes · read locally"],
    ["linux", "this computer", "your computer", "Note files · read locally"],
  ] as const)("words the %s build", (platform, thisComputer, yourComputer, notesDetail) => {
    expect(platformWords(platform)).toEqual({ thisComputer, yourComputer, notesDetail });
  });
});
