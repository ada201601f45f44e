// The system Chromium and the switches that keep it quiet, local and headless.
export const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// QNL_CHROMIUM overrides the path of Debian's package.
export function chromiumPath(): string {
  return process.env.QNL_CHROMIUM ?? "/usr/bin/chromium";
}
