// The words of the application pages that name the user's machine, per platform.
import { PLATFORM, type PagePlatform } from "./build-settings";

/** The texts that differ between the macOS and the Linux build. */
export interface PlatformWords {
  /** "this Mac": where sources are read. */
  readonly thisComputer: string;
  /** "your Mac": what pings when training is done. */
  readonly yourComputer: string;
  /** Where the model trains, as the train page says it ("in our enclave"). */
  readonly trainingPlace: string;
  /** Where the backend this build starts keeps the users' folders (their audit logs). */
  readonly usersDir: string;
}

/** The words for `platform`. */
export function platformWords(platform: PagePlatform): PlatformWords {
  return platform === "linux"
    ? {
        thisComputer: "this computer",
        yourComputer: "your computer",
        trainingPlace: "on this computer",
        usersDir: "~/.local/share/quenloft/storage/users",
      }
    : {
        thisComputer: "this Mac",
        yourComputer: "your Mac",
        trainingPlace: "in our enclave",
        usersDir: "~/.qnl-dev/storage/users",
      };
}

/** The words of this build. */
export const WORDS: PlatformWords = platformWords(PLATFORM);
