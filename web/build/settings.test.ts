import { describe, expect, it } from "vitest";
import { pageSettings, readBuildSettings } from "./settings";

const noFiles = () => false;

describe("readBuildSettings", () => {
  it("has defaults for everything", () => {
    expect(readBuildSettings({}, noFiles)).toEqual({
      backendBaseUrl: "http://127.0.0.1:8000",
      siteBaseUrl: "https://quenloft.example",
      contactAddress: "hello@quenloft.example",
      diskImagePath: null,
      platform: "macos",
    });
  });

  const accepted: [name: string, env: Record<string, string>, field: string, value: unknown][] = [
    ["backend URL with trailing slash", { QNL_WEB_BACKEND_URL: "http://127.0.0.1:9000/" }, "backendBaseUrl", "http://127.0.0.1:9000"],
    ["backend URL with a path prefix", { QNL_WEB_BACKEND_URL: "https://api.example.org/qnl//" }, "backendBaseUrl", "https://api.example.org/qnl"],
    ["blank value takes the default", { QNL_WEB_BACKEND_URL: "  " }, "backendBaseUrl", "http://127.0.0.1:8000"],
    ["site address", { QNL_WEB_SITE_URL: "https://www.example.org" }, "siteBaseUrl", "https://www.example.org"],
    ["contact address", { QNL_WEB_CONTACT_EMAIL: "team@example.org" }, "contactAddress", "team@example.org"],
    ["disk image", { QNL_WEB_DISK_IMAGE: "/images/Quenloft.dmg" }, "diskImagePath", "/images/Quenloft.dmg"],
    ["Linux wording", { QNL_WEB_PLATFORM: "linux" }, "platform", "linux"],
    ["macOS wording", { QNL_WEB_PLATFORM: "macos" }, "platform", "macos"],
  ];
  it.each(accepted)("accepts %s", (_name, env, field, value) => {
    const settings = readBuildSettings(env, (path) => path === "/images/Quenloft.dmg");
    expect((settings as unknown as Record<string, unknown>)[field]).toEqual(value);
  });

  const rejected: [name: string, env: Record<string, string>, message: string][] = [
    ["backend URL that does not parse", { QNL_WEB_BACKEND_URL: "127.0.0.1:8000" }, "QNL_WEB_BACKEND_URL"],
    ["backend URL with another scheme", { QNL_WEB_BACKEND_URL: "ftp://h/" }, "http or https"],
    ["backend URL with a query", { QNL_WEB_BACKEND_URL: "http://h/?a=1" }, "query"],
    ["backend URL with credentials", { QNL_WEB_BACKEND_URL: "http://u:p@h/" }, "credentials"],
    ["site address with a fragment", { QNL_WEB_SITE_URL: "https://h/#x" }, "QNL_WEB_SITE_URL"],
    ["contact without @", { QNL_WEB_CONTACT_EMAIL: "hello" }, "QNL_WEB_CONTACT_EMAIL"],
    ["contact carrying mailto fields", { QNL_WEB_CONTACT_EMAIL: "a@b?subject=x" }, "QNL_WEB_CONTACT_EMAIL"],
    ["missing disk image", { QNL_WEB_DISK_IMAGE: "/nowhere.dmg" }, "no such file: /nowhere.dmg"],
    ["unknown platform", { QNL_WEB_PLATFORM: "windows" }, "QNL_WEB_PLATFORM"],
  ];
  it.each(rejected)("rejects %s", (_name, env, message) => {
    expect(() => readBuildSettings(env, noFiles)).toThrow(message);
  });

  it("names every invalid setting at once", () => {
    expect(() => readBuildSettings({ QNL_WEB_BACKEND_URL: "x", QNL_WEB_CONTACT_EMAIL: "y" }, noFiles)).toThrow(
      /QNL_WEB_BACKEND_URL[\s\S]*QNL_WEB_CONTACT_EMAIL/,
    );
  });

  it("gives pages everything but the disk image path", () => {
    const settings = readBuildSettings({}, noFiles);
    expect(Object.keys(pageSettings(settings)).sort()).toEqual(["backendBaseUrl", "contactAddress", "platform", "siteBaseUrl"]);
  });
});
