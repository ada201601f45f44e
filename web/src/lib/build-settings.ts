// Values fixed when the pages are built (see build/settings.ts for where they come from).

/** The desktop system the application pages are worded for. */
export type PagePlatform = "macos" | "linux";

/** The settings that page code can read. */
export interface PageBuildSettings {
  /** The system the application pages speak of ("this Mac" or "this computer"). */
  readonly platform: PagePlatform;
  /** Backend service base URL, without a trailing slash. */
  readonly backendBaseUrl: string;
  /** Public address of the web site, without a trailing slash, for absolute share links. */
  readonly siteBaseUrl: string;
  /** Contact e-mail address shown on the site. */
  readonly contactAddress: string;
}

declare const __QNL_BUILD_SETTINGS__: PageBuildSettings;

/** Backend service base URL, for example "http://127.0.0.1:8000". */
export const BACKEND_BASE_URL: string = __QNL_BUILD_SETTINGS__.backendBaseUrl;

/** Public web site address, for example "https://quenloft.example". */
export const SITE_BASE_URL: string = __QNL_BUILD_SETTINGS__.siteBaseUrl;

/** The system the application pages are worded for. */
export const PLATFORM: PagePlatform = __QNL_BUILD_SETTINGS__.platform;

/** Contact e-mail address. */
export const CONTACT_ADDRESS: string = __QNL_BUILD_SETTINGS__.contactAddress;
