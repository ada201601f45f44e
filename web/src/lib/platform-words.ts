// The words of the application pages that name the user's machine, per platform.
import { PLATFORM, type PagePlatform } from "./build-settings";

/** The texts that differ between the macOS and the Linux build. */
export interface PlatformWords {
  /** "this Mac": where sources are read. */
  readonly thisComputer: string;
  /** "your Mac": what pings when training is done. */
  readonly yourComputer: string;
  /** The Notes card's detail line. */
  readonly notesDetail: string;
}

/** The words for `platform`. */
export function platformWords(platform: PagePlatform): PlatformWords {
  return platform === "linux"
    ? { thisComputer: "this computer", yourComputer: "your computer", notesDetail: "Note files · read locally" }
    : { thisComputer: "this Mac", yourComputer: "your Mac", notesDetail: "Apple Notes · read locally" };
}

/** The words of this build. */
export const WORDS: PlatformWords = platformWords(PLATFORM);
