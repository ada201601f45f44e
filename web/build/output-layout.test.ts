import { describe, expect, it } from "vitest";
import type { RouteEntry } from "../src/routes";
import { routes } from "../src/routes";
import { FIXED_FILES, outputProblems, routeFiles, routeListProblems } from "./output-layout";

describe("routeFiles", () => {
  const cases: [route: RouteEntry, files: string[]][] = [
    [{ path: "/", folder: "landing" }, ["index.html"]],
    [{ path: "/welcome", folder: "welcome" }, ["welcome/index.html"]],
    [{ path: "/first-meeting", folder: "first-meeting" }, ["first-meeting/index.html"]],
    [{ path: "/404", folder: "not-found", alsoWrittenTo: ["404.html"] }, ["404/index.html", "404.html"]],
  ];
  it.each(cases)("$path", (route, files) => {
    expect(routeFiles(route)).toEqual(files);
  });
});

describe("routeListProblems", () => {
  it("finds none in the site's route list", () => {
    expect(routeListProblems(routes)).toEqual([]);
  });

  const cases: [name: string, list: RouteEntry[], problem: string][] = [
    ["trailing slash", [{ path: "/", folder: "a" }, { path: "/b/", folder: "b" }], '"/b/"'],
    ["nested path", [{ path: "/", folder: "a" }, { path: "/b/c", folder: "b" }], '"/b/c"'],
    ["upper-case folder", [{ path: "/", folder: "Landing" }], '"Landing"'],
    ["path listed twice", [{ path: "/", folder: "a" }, { path: "/", folder: "b" }], "listed twice"],
    ["two routes writing one file", [{ path: "/", folder: "a" }, { path: "/x", folder: "x", alsoWrittenTo: ["index.html"] }], "index.html is written by another route"],
    ["no landing page", [{ path: "/welcome", folder: "welcome" }], 'no route for "/"'],
  ];
  it.each(cases)("%s", (_name, list, problem) => {
    expect(routeListProblems(list).join("\n")).toContain(problem);
  });
});

describe("outputProblems", () => {
  const text = (s: string) => new TextEncoder().encode(s);
  function goodOutput(): Map<string, Uint8Array> {
    const files = new Map<string, Uint8Array>();
    files.set("index.html", text("landing"));
    files.set("welcome/index.html", text("welcome"));
    files.set("404/index.html", text("not found"));
    files.set("404.html", text("not found"));
    // Every route of the site's list has its document, whatever routes it holds.
    for (const route of routes) {
      const document = route.path === "/" ? "index.html" : `${route.path.slice(1)}/index.html`;
      if (!files.has(document)) files.set(document, text(route.folder));
    }
    files.set("assets/style-1.css", text(""));
    files.set("assets/welcome-1.js", text(""));
    files.set("assets/host-bridge-1.js", text(""));
    for (const file of FIXED_FILES) files.set(file, text("x"));
    return files;
  }

  it("accepts a complete output", () => {
    expect(outputProblems(routes, goodOutput(), new Set(["assets/welcome-1.js"]))).toEqual([]);
  });

  type Change = (files: Map<string, Uint8Array>) => void;
  const cases: [name: string, change: Change, eager: string[], problem: string][] = [
    ["missing route document", (f) => f.delete("welcome/index.html"), [], "missing welcome/index.html"],
    ["missing copy", (f) => f.delete("404.html"), [], "missing 404.html"],
    ["copy with other bytes", (f) => f.set("404.html", text("not found!")), [], "404.html differs from 404/index.html"],
    ["missing icon", (f) => f.delete("favicon.ico"), [], "missing favicon.ico"],
    ["missing download", (f) => f.delete("downloads/Quenloft.dmg"), [], "missing downloads/Quenloft.dmg"],
    ["second stylesheet", (f) => f.set("assets/page-2.css", text("")), [], "expected one stylesheet, found 2"],
    ["build manifest left behind", (f) => f.set(".vite/manifest.json", text("{}")), [], "build-only file"],
    ["script outside assets/", (f) => f.set("app.js", text("")), [], "script outside assets/"],
    ["host bridge loaded eagerly", () => undefined, ["assets/host-bridge-1.js"], "host-bridge-1.js is loaded by a page's entry"],
  ];
  it.each(cases)("%s", (_name, change, eager, problem) => {
    const files = goodOutput();
    change(files);
    expect(outputProblems(routes, files, new Set(eager)).join("\n")).toContain(problem);
  });
});
