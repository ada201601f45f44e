import { DISK_IMAGE_NAME, DISK_IMAGE_PATH } from "../../lib/site-links";

/**
 * Starts the download of the disk image through a hidden link that is clicked once and
 * removed again.
 */
export function startDownload(doc: Document): void {
  const link = doc.createElement("a");
  link.href = DISK_IMAGE_PATH;
  link.download = DISK_IMAGE_NAME;
  link.rel = "noopener noreferrer";
  link.hidden = true;
  doc.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
  }
}
