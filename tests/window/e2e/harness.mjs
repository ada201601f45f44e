// Runs the real application window under Xvfb with a window manager and drives it through
// WebKitGTK's WebDriver. No browser is downloaded: the window is the browser.
import { spawn, execFile } from "node:child_process";
import { once } from "node:events";
import { openSync } from "node:fs";
import { mkdir, writeFile } from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { promisify } from "node:util";

import { makeTempRoot, recordedOpens, writeRecordingOpener, writeUnder } from "../../../e2e/support/home.mjs";

const run = promisify(execFile);

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `probe` until it returns a truthy value; throws naming `what` after `timeout` ms. */
export async function waitFor(probe, { what, timeout = 20000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${String(last)}`);
    await sleep(interval);
  }
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

/** A private X display with openbox: without a window manager, full screen is not applied. */
export async function startDisplay({ width = 1920, height = 1080 } = {}) {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  let text = "";
  for await (const chunk of xvfb.stdio[3]) {
    text += chunk;
    if (text.includes("\n")) break;
  }
  const display = `:${text.trim()}`;
  const env = { ...process.env, DISPLAY: display };
  const openbox = spawn("openbox", ["--sm-disable"], { env, stdio: "ignore" });
  await waitFor(async () => (await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env })).stdout.includes("window id"), {
    what: "openbox to manage the display",
  });
  return {
    display,
    width,
    height,
    async stop() {
      openbox.kill();
      xvfb.kill();
      await Promise.all([once(openbox, "exit"), once(xvfb, "exit")].map((p) => p.catch(() => {})));
    },
  };
}

/** X helpers bound to one display. */
export class X {
  constructor(display) {
    this.env = { ...process.env, DISPLAY: display };
  }

  async tool(...args) {
    return (await run("xdotool", args, { env: this.env })).stdout.trim();
  }

  /** The managed top-level windows with their type, state, title and transient parent. */
  async clients() {
    const { stdout } = await run("xprop", ["-root", "_NET_CLIENT_LIST"], { env: this.env });
    const ids = stdout.includes("#") ? stdout.split("#")[1].split(",").map((s) => s.trim()).filter(Boolean) : [];
    const windows = [];
    for (const id of ids) {
      const { stdout: props } = await run(
        "xprop",
        ["-id", id, "_NET_WM_PID", "WM_NAME", "_NET_WM_WINDOW_TYPE", "WM_TRANSIENT_FOR", "_NET_WM_STATE"],
        { env: this.env },
      );
      const field = (name) => (props.split("\n").find((line) => line.startsWith(name)) ?? "").split(/=|#/).slice(1).join("=").trim();
      windows.push({
        id,
        pid: Number(field("_NET_WM_PID")) || 0,
        name: field("WM_NAME").replace(/^"|"$/g, ""),
        type: field("_NET_WM_WINDOW_TYPE"),
        transientFor: field("WM_TRANSIENT_FOR"),
        state: field("_NET_WM_STATE"),
      });
    }
    return windows;
  }

  /** The sizes of the icons that window `id` carries, such as "32 x 32". */
  async iconSizes(id) {
    const { stdout } = await run("xprop", ["-id", id, "_NET_WM_ICON"], { env: this.env, maxBuffer: 1 << 26 });
    return [...stdout.matchAll(/Icon \((\d+ x \d+)\)/g)].map((m) => m[1]);
  }

  /** Focuses `id` and sends real key presses through XTEST. */
  async keys(id, ...keys) {
    await this.tool("windowactivate", "--sync", id);
    await this.tool("key", "--clearmodifiers", ...keys);
  }

  async type(id, text) {
    await this.tool("windowactivate", "--sync", id);
    await this.tool("type", "--delay", "20", text);
  }

  async resize(id, width, height) {
    await this.tool("windowsize", id, String(width), String(height));
  }

  /** Captures the whole screen as PNG. */
  async screenshot(file) {
    await run("import", ["-window", "root", file], { env: this.env });
  }
}

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

/** One WebDriver session on the application window. */
export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  async request(method, route, body) {
    const response = await fetch(`${this.base}/session/${this.id}${route}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) {
      const error = new Error(`${method} ${route}: ${answer.value.error}: ${answer.value.message}`);
      error.code = answer.value.error;
      throw error;
    }
    return answer.value;
  }

  url() {
    return this.request("GET", "/url");
  }

  /** Runs `script` (a function body) in the page and returns its value. */
  execute(script, ...args) {
    return this.request("POST", "/execute/sync", { script, args });
  }

  /** Calls a host command from the page: {ok: true, value} or {ok: false, error}. */
  invoke(command, args) {
    const script = `const [command, args, done] = arguments;
      window.__QNL_HOST__.invoke(command, args).then(
        (value) => done({ ok: true, value: value === undefined ? "<undefined>" : value }),
        (error) => done({ ok: false, error: error instanceof Error ? "Error: " + error.message : error }));`;
    return this.request("POST", "/execute/async", { script, args: [command, args] });
  }

  /** Starts a host call without waiting: the answer lands in window.__calls[key]. */
  startInvoke(key, command, args) {
    return this.execute(
      `const [key, command, args] = arguments;
       window.__calls = window.__calls || {};
       window.__calls[key] = null;
       window.__QNL_HOST__.invoke(command, args).then(
         (value) => { window.__calls[key] = { ok: true, value }; },
         (error) => { window.__calls[key] = { ok: false, error }; });`,
      key,
      command,
      args,
    );
  }

  async callResult(key) {
    return this.execute("return (window.__calls || {})[arguments[0]] || null;", key);
  }

  async find(css) {
    const value = await this.request("POST", "/element", { using: "css selector", value: css });
    return value[ELEMENT];
  }

  click(element) {
    return this.request("POST", `/element/${element}/click`, {});
  }

  alertText() {
    return this.request("GET", "/alert/text");
  }

  close() {
    return fetch(`${this.base}/session/${this.id}`, { method: "DELETE" }).then((r) => r.json());
  }
}

/** WebKitWebDriver with the environment that the application will inherit. */
export class Driver {
  static async start(env) {
    const port = await freePort();
    // The application inherits the driver's streams: its sanitizer reports land in this log.
    const log = process.env.QNL_WINDOW_LOG ? openSync(process.env.QNL_WINDOW_LOG, "a") : "ignore";
    const child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", log, log] });
    const base = `http://127.0.0.1:${port}`;
    await waitFor(async () => (await fetch(`${base}/status`)).ok, { what: "WebKitWebDriver to listen" });
    return new Driver(child, base);
  }

  constructor(child, base) {
    this.child = child;
    this.base = base;
  }

  /** Launches `binary --automation` and attaches to its window. */
  async open(binary) {
    const response = await fetch(`${this.base}/session`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: {
            "webkitgtk:browserOptions": { binary, args: ["--automation"] },
            unhandledPromptBehavior: "ignore",
          },
        },
      }),
    });
    const answer = await response.json();
    if (!answer.value || !answer.value.sessionId) throw new Error(`new session failed: ${JSON.stringify(answer)}`);
    return new Session(this.base, answer.value.sessionId);
  }

  async stop() {
    this.child.kill();
    await once(this.child, "exit").catch(() => {});
  }
}

/**
 * A loopback HTTP server on `port` (default: a free one) that records every request and
 * answers through `handler`.
 */
export async function startBackend(handler, { port = 0 } = {}) {
  const requests = [];
  const server = http.createServer(async (request, response) => {
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    const record = { method: request.method, url: request.url, headers: request.headers, body: Buffer.concat(chunks).toString("utf8") };
    requests.push(record);
    const answer = (await handler(record)) ?? { status: 200, body: "{}" };
    response.writeHead(answer.status, {
      "content-type": answer.type ?? "application/json",
      "access-control-allow-origin": "*",
      "access-control-allow-headers": "content-type",
      "access-control-allow-methods": "GET, POST, DELETE",
    });
    response.end(answer.body);
  });
  server.listen(port, "127.0.0.1");
  await once(server, "listening");
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

/**
 * A private home for the application: XDG folders, a note to ingest, a document to pick, and a
 * default handler for web and mail addresses that records what it was given.
 */
export async function makeHome() {
  const root = makeTempRoot("qnl-window-");
  const dirs = {
    root,
    home: path.join(root, "home"),
    data: path.join(root, "data"),
    config: path.join(root, "config"),
    cache: path.join(root, "cache"),
    runtime: path.join(root, "runtime"),
    tmp: path.join(root, "tmp"),
    opened: path.join(root, "opened.txt"),
  };
  for (const dir of [dirs.home, dirs.data, dirs.config, dirs.cache, dirs.tmp]) await mkdir(dir, { recursive: true });
  await mkdir(dirs.runtime, { recursive: true, mode: 0o700 });
  writeUnder(dirs.home, "Notes/walk.md", "A long walk by the river this morning.\n");
  dirs.pickedDocument = writeUnder(dirs.home, "Picked/letter.md", "Dear reader, this is a letter.\n");

  const opener = path.join(root, "record-opened.sh");
  writeRecordingOpener(opener, dirs.opened);
  const schemes = ["http", "https", "mailto", "tel"];
  await mkdir(path.join(dirs.data, "applications"), { recursive: true });
  await writeFile(
    path.join(dirs.data, "applications", "qnl-test-opener.desktop"),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=Test opener",
      `Exec=${opener} %u`,
      "NoDisplay=true",
      `MimeType=${schemes.map((s) => `x-scheme-handler/${s}`).join(";")};`,
      "",
    ].join("\n"),
  );
  await writeFile(
    path.join(dirs.config, "mimeapps.list"),
    ["[Default Applications]", ...schemes.map((s) => `x-scheme-handler/${s}=qnl-test-opener.desktop`), ""].join("\n"),
  );
  return dirs;
}

/** The environment of the application under test. */
export function appEnvironment(dirs, display, backendUrl) {
  return {
    PATH: process.env.PATH,
    LANG: "C.UTF-8",
    DISPLAY: display,
    HOME: dirs.home,
    TMPDIR: dirs.tmp,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    GSETTINGS_BACKEND: "memory",
    NO_AT_BRIDGE: "1",
    QNL_API_URL: backendUrl,
    ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
    ...(process.env.UBSAN_OPTIONS ? { UBSAN_OPTIONS: process.env.UBSAN_OPTIONS } : {}),
    ...(process.env.LSAN_OPTIONS ? { LSAN_OPTIONS: process.env.LSAN_OPTIONS } : {}),
  };
}

/** The lines that the recording default handler received. */
export async function openedAddresses(dirs) {
  return recordedOpens(dirs.opened);
}

/** A made-up person's conversations (one batch of items): friends ask, the user answers in their own words. */
export function conversations(exchanges) {
  const asks = ["want to get pizza tonight?", "are you coming on saturday?", "did you finish the report?", "how was the trip?", "can you pick up milk?", "what time is dinner?"];
  const openers = ["yeah", "honestly", "ha", "ok so", "omg", "sure", "hmm", "lol"];
  const middles = [
    "i could do pizza but only after eight",
    "the trip was long but the food was great",
    "running late again, save me a seat",
    "the report is nearly done, just the charts left",
    "i will grab milk and some bread too",
    "dinner around seven works for me",
    "coffee tomorrow sounds perfect",
    "let me check with sam first",
  ];
  let state = 12345;
  const pick = (list) => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return list[Math.floor(state / 65536) % list.length];
  };
  const items = [];
  for (let i = 0; i < exchanges; i++) {
    const thread = `chat-${i % 3}`;
    const at = (s) => new Date(Date.UTC(2024, 2, 1) + s * 1000).toISOString();
    items.push({ source_type: "imessage", source_id: `imessage:${2 * i}`, content: pick(asks), is_user: false, thread_id: thread, author_identifier: `+1555010${i % 3}`, timestamp: at(i * 600) });
    items.push({ source_type: "imessage", source_id: `imessage:${2 * i + 1}`, content: `${pick(openers)} ${pick(middles)}, ${pick(middles)}`, is_user: true, thread_id: thread, timestamp: at(i * 600 + 60) });
  }
  return { kind: "imessage", source_id: "imessage", items };
}

/** The backend's address the pages are built for. */
export const API = "http://127.0.0.1:8000";

/** A request to the backend at API; its body as text, failing the test unless it succeeded. */
export async function api(method, route, body) {
  const response = await fetch(`${API}${route}`, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${route}: ${response.status} ${text}`);
  return text;
}
