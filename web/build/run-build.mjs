// @ts-check
// `npm run build`: the client build, the server build of the pre-renderer, pre-rendering,
// then publishing the result as out/. Each run works in its own staging folder and only
// renames the finished site into place, so builds started at the same time from several
// build trees never see or leave a half-written out/.
import { existsSync, mkdirSync, renameSync, rmSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { build } from "vite";

const root = fileURLToPath(new URL("..", import.meta.url));
const out = join(root, "out");
const work = join(root, "node_modules", ".cache", `qnl-build-${process.pid}`);
const staging = join(work, "out");
const prerenderer = join(work, "prerender");

/**
 * Moves `from` to `to`; an existing `to` is first moved aside and removed. Another build
 * may publish between those steps, so this retries until its own rename wins.
 * @param {string} from
 * @param {string} to
 */
function publish(from, to) {
  for (let attempt = 0; ; attempt++) {
    try {
      renameSync(from, to);
      return;
    } catch (error) {
      const code = /** @type {NodeJS.ErrnoException} */ (error).code;
      if ((code !== "ENOTEMPTY" && code !== "EEXIST") || attempt >= 20) throw error;
    }
    const old = join(work, `previous-${attempt}`);
    try {
      renameSync(to, old);
    } catch (error) {
      if (/** @type {NodeJS.ErrnoException} */ (error).code !== "ENOENT") throw error;
    }
    rmSync(old, { recursive: true, force: true });
  }
}

try {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  await build({ root, build: { outDir: staging } });
  await build({ root, build: { ssr: true, outDir: prerenderer } });
  const { prerender } = await import(pathToFileURL(join(prerenderer, "prerender.js")).href);
  prerender(staging);
  publish(staging, out);
} catch (error) {
  console.error(`page build failed: ${error instanceof Error ? error.message : String(error)}`);
  process.exitCode = 1;
} finally {
  if (existsSync(work)) rmSync(work, { recursive: true, force: true });
}
