// Addresses of the public site that more than one page links to.

/** The macOS disk image, as served from the asset table. */
export const DISK_IMAGE_PATH = "/downloads/Quenloft.dmg";

/** The file name the browser saves the disk image under. */
export const DISK_IMAGE_NAME = "Quenloft.dmg";

/** The public site's home, where the "← Back" links of the site pages lead outside the window. */
export const HOME_PATH = "/";
