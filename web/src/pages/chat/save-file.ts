// Saving fetched bytes under a chosen name. A link's download name is ignored for another
// origin's address, so the bytes are fetched first and offered through an object URL.

/** How long the object URL stays valid after the download started. */
const REVOKE_AFTER_MS = 60_000;

/** Offers `blob` as a download named `fileName`. */
export function saveBlob(blob: Blob, fileName: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.rel = "noopener";
  link.style.display = "none";
  document.body.append(link);
  link.click();
  link.remove();
  // Revoking at once can cancel a download that has not started reading yet.
  setTimeout(() => URL.revokeObjectURL(url), REVOKE_AFTER_MS);
}
