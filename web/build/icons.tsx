// Site icons, drawn from the LogoMark and rasterised with librsvg and ImageMagick.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { renderToStaticMarkup } from "react-dom/server";
import { LogoMark } from "../src/components/logo-mark";

const ICON_SIZE = 32;

/**
 * The icon drawing: the mark on white, in a rounded square for browser tabs and in a full
 * square for the touch icon (the system rounds that one itself).
 */
export function iconSvg(shape: "rounded" | "square"): string {
  const markup = renderToStaticMarkup(
    <svg xmlns="http://www.w3.org/2000/svg" width={ICON_SIZE} height={ICON_SIZE} viewBox={`0 0 ${ICON_SIZE} ${ICON_SIZE}`}>
      <rect width={ICON_SIZE} height={ICON_SIZE} rx={shape === "rounded" ? 7 : 0} fill="#fff" />
      <LogoMark size={ICON_SIZE} />
    </svg>,
  );
  return `<?xml version="1.0" encoding="UTF-8"?>\n${markup}\n`;
}

function run(tool: string, args: readonly string[], packageName: string): void {
  try {
    execFileSync(tool, args, { stdio: ["ignore", "ignore", "pipe"] });
  } catch (error) {
    const detail = error instanceof Error ? error.message : String(error);
    throw new Error(`icons: ${tool} failed (it comes with the Debian package ${packageName}): ${detail}`);
  }
}

function rasterise(svgFile: string, size: number, pngFile: string): void {
  run("rsvg-convert", ["--width", String(size), "--height", String(size), "--format", "png", "--output", pngFile, svgFile], "librsvg2-bin");
}

/** Writes icon.svg, icon.png, apple-icon.png, icon-1024.png and favicon.ico into `outDir`. */
export function writeIcons(outDir: string): void {
  const work = mkdtempSync(join(tmpdir(), "qnl-icons-"));
  try {
    const icon = join(outDir, "icon.svg");
    writeFileSync(icon, iconSvg("rounded"));
    const square = join(work, "square.svg");
    writeFileSync(square, iconSvg("square"));
    rasterise(icon, 256, join(outDir, "icon.png"));
    rasterise(icon, 1024, join(outDir, "icon-1024.png"));
    rasterise(square, 256, join(outDir, "apple-icon.png"));
    const small = join(work, "favicon-32.png");
    rasterise(icon, 32, small);
    // -strip and the excluded chunks keep time stamps out, so equal input gives equal bytes.
    run("convert", [small, "-strip", "-define", "png:exclude-chunks=date,time", join(outDir, "favicon.ico")], "imagemagick");
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}
