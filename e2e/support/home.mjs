// Pieces of a made-up home folder shared by both end-to-end harnesses (the Playwright page
// tests and the WebDriver window tests): a private temporary root, a recording stand-in for
// the system opener, and the Messages schema that every Messages fixture writes.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");

/**
 * The CREATE statements of the Messages tables, from the one schema file the C++ fixtures
 * compile in.
 * @returns {string}
 */
export function messagesSchema() {
  return readFileSync(join(repoRoot, "tests", "support", "messages_schema.sql"), "utf8");
}

/**
 * A fresh folder under the system temporary folder, named `prefix` and a random suffix.
 * @param {string} prefix
 * @returns {string}
 */
export function makeTempRoot(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

/**
 * Writes `content` to `relative` under `base`, making its folders. Returns the absolute path.
 * @param {string} base
 * @param {string} relative
 * @param {string | Buffer} content
 * @returns {string}
 */
export function writeUnder(base, relative, content) {
  const path = join(base, relative);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, content);
  return path;
}

/**
 * Writes an executable shell script at `script` that only appends its first argument, one
 * per line, to `log`: the system opener of a test, which must never open anything.
 * @param {string} script
 * @param {string} log
 */
export function writeRecordingOpener(script, log) {
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(script, 0o755);
}

/**
 * The arguments a recording opener was started with, oldest first.
 * @param {string} log
 * @returns {string[]}
 */
export function recordedOpens(log) {
  if (!existsSync(log)) return [];
  return readFileSync(log, "utf8").split("\n").filter(Boolean);
}
