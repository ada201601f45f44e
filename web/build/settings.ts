// Build settings of the page build, read from the environment with defaults.
import { statSync } from "node:fs";
import type { PageBuildSettings, PagePlatform } from "../src/lib/build-settings.ts";

/** Everything the page build can be told from outside. */
export interface BuildSettings extends PageBuildSettings {
  /** A real disk image to publish as /downloads/Quenloft.dmg, or null for the placeholder. */
  readonly diskImagePath: string | null;
}

/** Environment variable of each setting. */
export const SETTING_VARIABLES = {
  backendBaseUrl: "QNL_WEB_BACKEND_URL",
  siteBaseUrl: "QNL_WEB_SITE_URL",
  contactAddress: "QNL_WEB_CONTACT_EMAIL",
  diskImagePath: "QNL_WEB_DISK_IMAGE",
  platform: "QNL_WEB_PLATFORM",
} as const;

const PLATFORMS: readonly PagePlatform[] = ["macos", "linux"];

export const DEFAULT_BACKEND_BASE_URL = "http://127.0.0.1:8000";
export const DEFAULT_SITE_BASE_URL = "https://quenloft.example";
export const DEFAULT_CONTACT_ADDRESS = "hello@quenloft.example";

type Environment = Readonly<Record<string, string | undefined>>;

/** Whether `path` names a readable regular file; injectable for tests. */
export type IsFile = (path: string) => boolean;

const isRegularFile: IsFile = (path) => {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
};

// A base address that is glued in front of paths: http(s) only, no credentials, query or
// fragment, and no trailing slash so that base + "/v1/..." never doubles it.
function baseAddress(variable: string, text: string, problems: string[]): string {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    problems.push(`${variable}: not a URL: ${JSON.stringify(text)}`);
    return text;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") {
    problems.push(`${variable}: must be an http or https URL, got ${JSON.stringify(text)}`);
  } else if (url.username || url.password || url.search || url.hash) {
    problems.push(`${variable}: must not carry credentials, a query or a fragment`);
  }
  return url.href.replace(/\/+$/, "");
}

/**
 * Reads the settings from `env` (unset or empty variables take their default).
 * Throws an Error listing every invalid setting.
 */
export function readBuildSettings(env: Environment, isFile: IsFile = isRegularFile): BuildSettings {
  const value = (name: string): string | undefined => {
    const text = env[name]?.trim();
    return text ? text : undefined;
  };
  const problems: string[] = [];
  const backendBaseUrl = baseAddress(
    SETTING_VARIABLES.backendBaseUrl,
    value(SETTING_VARIABLES.backendBaseUrl) ?? DEFAULT_BACKEND_BASE_URL,
    problems,
  );
  const siteBaseUrl = baseAddress(
    SETTING_VARIABLES.siteBaseUrl,
    value(SETTING_VARIABLES.siteBaseUrl) ?? DEFAULT_SITE_BASE_URL,
    problems,
  );
  const contactAddress = value(SETTING_VARIABLES.contactAddress) ?? DEFAULT_CONTACT_ADDRESS;
  // It ends up in a mailto: link, so nothing that would change the link's meaning.
  if (!/^[^\s@<>"'?&#%/\\:]+@[^\s@<>"'?&#%/\\:]+$/.test(contactAddress)) {
    problems.push(`${SETTING_VARIABLES.contactAddress}: not a plain e-mail address: ${JSON.stringify(contactAddress)}`);
  }
  const diskImagePath = value(SETTING_VARIABLES.diskImagePath) ?? null;
  if (diskImagePath !== null && !isFile(diskImagePath)) {
    problems.push(`${SETTING_VARIABLES.diskImagePath}: no such file: ${diskImagePath}`);
  }
  const platformText = value(SETTING_VARIABLES.platform) ?? "macos";
  const platform = PLATFORMS.find((p) => p === platformText) ?? "macos";
  if (platform !== platformText) {
    problems.push(`${SETTING_VARIABLES.platform}: one of ${PLATFORMS.join(", ")}, got ${JSON.stringify(platformText)}`);
  }
  if (problems.length > 0) throw new Error(`invalid page build settings:\n  ${problems.join("\n  ")}`);
  return { backendBaseUrl, siteBaseUrl, contactAddress, diskImagePath, platform };
}

/** The part of the settings that page code sees. */
export function pageSettings(settings: BuildSettings): PageBuildSettings {
  const { backendBaseUrl, siteBaseUrl, contactAddress, platform } = settings;
  return { backendBaseUrl, siteBaseUrl, contactAddress, platform };
}
