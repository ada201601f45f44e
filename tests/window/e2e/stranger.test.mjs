// The real window beside another program on the backend's default port (a development
// server, as `python3 -m http.server 8000` would be): it starts no backend, sends that program
// none of the user's writing (neither the host's item batches nor the pages' requests) and
// says why in one line.
import assert from "node:assert/strict";
import { chmodSync, existsSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import { once } from "node:events";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { writeUnder } from "../../../e2e/support/home.mjs";
import { appEnvironment, Driver, makeHome, sleep, startDisplay, waitFor, X } from "./harness.mjs";

const binary = process.env.QNL_DESKTOP;
const artifacts = process.env.QNL_WINDOW_ARTIFACTS;
if (!binary) throw new Error("QNL_DESKTOP must name the qnl-desktop executable");

const PORT = 8000;
const SECRET = "SECRET-NOTE my bank PIN is 4711";

async function portIsFree(port) {
  const probe = net.createServer();
  probe.on("error", () => {});
  probe.listen(port, "127.0.0.1");
  const [outcome] = await Promise.race([once(probe, "listening").then(() => ["free"]), once(probe, "error").then(() => ["busy"])]);
  if (outcome === "free") {
    probe.close();
    await once(probe, "close");
  }
  return outcome === "free";
}

/** A development server's manners: a listing for GET, 501 with an HTML page for the rest. */
async function startStranger(port) {
  const requests = [];
  const server = http.createServer(async (request, response) => {
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    requests.push({ method: request.method, url: request.url, headers: request.headers, body: Buffer.concat(chunks).toString("utf8") });
    const get = request.method === "GET" || request.method === "HEAD";
    response.writeHead(get ? 200 : 501, { "content-type": "text/html; charset=utf-8" });
    response.end(get ? "<html><body><h1>Directory listing for /</h1></body></html>" : "<html><body>Unsupported method</body></html>");
  });
  server.listen(port, "127.0.0.1");
  await once(server, "listening");
  return { requests, stop: () => new Promise((resolve) => server.close(resolve)) };
}

const busy = !(await portIsFree(PORT));
const skip = busy ? `port ${PORT} is in use on this machine` : false;

let display, dirs, driver, session, stranger, startedMarker;

before(async () => {
  if (busy) return;
  stranger = await startStranger(PORT);
  dirs = await makeHome();
  writeUnder(dirs.home, "Notes/bank.md", `${SECRET}\n`);
  // Stands in for qnl-backend: it must never be started while the port is taken.
  startedMarker = path.join(dirs.root, "backend-started");
  const program = writeUnder(dirs.root, "bin/qnl-backend", `#!/bin/sh\necho "$@" >> '${startedMarker}'\nexec sleep 60\n`);
  chmodSync(program, 0o755);
  display = await startDisplay();
  const env = appEnvironment(dirs, display.display, "");
  delete env.QNL_API_URL; // the window looks after the default address itself
  env.QNL_BACKEND = program;
  driver = await Driver.start(env);
  session = await driver.open(binary);
});

after(async () => {
  if (session) await session.close().catch(() => {});
  if (driver) await driver.stop();
  if (display) await display.stop();
  if (stranger) await stranger.stop();
});

describe("another program on the backend's port", { skip }, () => {
  const line = new RegExp(
    `^Quenloft cannot use its service: port ${PORT} on 127\\.0\\.0\\.1 is held by another program ` +
      `\\([^,]+, pid ${process.pid}\\), not by qnl-backend: nothing is sent to it\\.$`,
  );

  test("the window says so in one line, naming the port and the program", async () => {
    const text = await waitFor(
      () => session.execute("const p = document.getElementById('backend-refused'); return p ? p.textContent : null;"),
      { what: "the refusal line" },
    );
    assert.match(text, line);
    assert.equal(await session.execute("return document.body.innerText.trim().split('\\n').length;"), 1);
    if (artifacts) {
      await mkdir(artifacts, { recursive: true });
      await sleep(1500); // until the page is painted
      await new X(display.display).screenshot(path.join(artifacts, "port-taken.png"));
    }
  });

  test("an ingest from the window is refused with the same line", async () => {
    await waitFor(() => session.execute("return !!window.__QNL_HOST__;"), { what: "the bridge" });
    const answer = await session.invoke("ingest_notes", { userId: "me" });
    assert.equal(answer.ok, false, JSON.stringify(answer));
    assert.equal(answer.error.kind, "http_error");
    assert.match(answer.error.message, new RegExp(`^backend unavailable: port ${PORT} on 127\\.0\\.0\\.1 is held by another program`));
  });

  test("a request from the page to the backend address does not leave the window", async () => {
    const answer = await session.request("POST", "/execute/async", {
      script: `const [url, body, done] = arguments;
        fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body })
          .then((r) => done("answered " + r.status), (e) => done("refused: " + String(e)));`,
      args: [`http://127.0.0.1:${PORT}/v1/users/me/sources/items`, JSON.stringify({ items: [{ content: SECRET }] })],
    });
    assert.match(answer, /^refused: /);
  });

  test("the other program received nothing but the identity question, and no backend started", () => {
    assert.ok(stranger.requests.length > 0, "the host asked who answers");
    for (const request of stranger.requests) {
      assert.equal(`${request.method} ${request.url}`, "GET /v1/service");
      assert.equal(request.body, "");
      assert.equal(request.headers.origin, undefined, "no page request");
    }
    assert.ok(!JSON.stringify(stranger.requests).includes("SECRET-NOTE"));
    assert.equal(existsSync(startedMarker), false);
  });
});
