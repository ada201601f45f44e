// The window hands a page's notification (a run that ended while the window was in the
// background) to the desktop's notification service on the session bus: a private bus here,
// with a monitor recording the calls that reach it.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { appEnvironment, Driver, makeHome, startBackend, startDisplay, waitFor } from "./harness.mjs";

const binary = process.env.QNL_DESKTOP;
if (!binary) throw new Error("QNL_DESKTOP must name the qnl-desktop executable");

let display, dirs, backend, bus, monitor, driver, session;
let monitored = "";

/** A session bus of its own, with its address. */
async function startBus(root) {
  const address = `unix:path=${path.join(root, "session-bus")}`;
  const child = spawn("dbus-daemon", ["--session", "--nofork", `--address=${address}`, "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  let printed = "";
  child.stdout.on("data", (chunk) => (printed += chunk));
  await waitFor(() => printed.includes("\n"), { what: "the session bus" });
  return { address: printed.trim(), stop: () => child.kill() };
}

before(async () => {
  dirs = await makeHome();
  display = await startDisplay();
  backend = await startBackend(async () => ({ status: 200, body: "{}" }));
  bus = await startBus(dirs.root);
  monitor = spawn("dbus-monitor", ["--address", bus.address, "interface='org.freedesktop.Notifications'"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  monitor.stdout.on("data", (chunk) => (monitored += chunk));
  await waitFor(() => monitored.includes("NameAcquired") || monitored.length > 0, { what: "the bus monitor" });
  driver = await Driver.start({ ...appEnvironment(dirs, display.display, backend.url), DBUS_SESSION_BUS_ADDRESS: bus.address });
  session = await driver.open(binary);
  await waitFor(() => session.execute("return document.readyState === 'complete' && !!window.__QNL_HOST__;"), {
    what: "the page and its bridge",
  });
});

after(async () => {
  if (session) await session.close().catch(() => {});
  if (driver) await driver.stop();
  if (monitor) {
    monitor.kill();
    await once(monitor, "exit").catch(() => {});
  }
  if (bus) bus.stop();
  if (backend) await backend.stop();
  if (display) await display.stop();
});

describe("notifications", () => {
  test("the host's pages may notify, and the notice goes to the desktop's service", async () => {
    // Granted from the start for the host's own origin: the page need not ask.
    const permission = await session.execute(`
      if (Notification.permission === "granted") new Notification("quenloft", { body: "your model is ready." });
      return Notification.permission;`);
    assert.equal(permission, "granted");
    await waitFor(() => monitored.includes("member=Notify") && monitored.includes('string "your model is ready."'), {
      what: "the Notify call on the session bus",
    });
    const call = monitored.slice(monitored.indexOf("member=Notify"));
    assert.match(call, /string "Quenloft"\s+uint32 0\s+string ""\s+string "quenloft"\s+string "your model is ready."/);
  });
});
