import { describe, expect, it } from "vitest";
import { documentAssets, eagerScripts, stylesheetFile, type Manifest } from "./manifest";

// Shaped like the client build's manifest: two entries sharing a chunk, one lazy module.
const MANIFEST: Manifest = {
  "virtual:qnl-route/welcome": {
    file: "assets/welcome-a.js",
    name: "welcome",
    isEntry: true,
    imports: ["_shared.js", "_mark.js"],
  },
  "virtual:qnl-route/landing": { file: "assets/landing-b.js", name: "landing", isEntry: true, imports: ["_mark.js"] },
  "_shared.js": { file: "assets/shared-c.js", imports: ["_react.js"] },
  "_mark.js": { file: "assets/mark-d.js", imports: ["_shared.js"] },
  "_react.js": { file: "assets/react-e.js" },
  "src/lib/host-bridge.ts": { file: "assets/host-bridge-f.js", name: "host-bridge", imports: ["_shared.js"] },
  "style.css": { file: "assets/style-g.css" },
};

describe("documentAssets", () => {
  it("lists the entry, every static import once, and the stylesheet", () => {
    expect(documentAssets(MANIFEST, "welcome")).toEqual({
      stylesheet: "/assets/style-g.css",
      script: "/assets/welcome-a.js",
      preloads: ["/assets/shared-c.js", "/assets/react-e.js", "/assets/mark-d.js"],
    });
    expect(documentAssets(MANIFEST, "landing").preloads).toEqual([
      "/assets/mark-d.js",
      "/assets/shared-c.js",
      "/assets/react-e.js",
    ]);
  });

  it("fails for a route without an entry and for an unknown import", () => {
    expect(() => documentAssets(MANIFEST, "connect")).toThrow("no entry script for connect");
    const broken: Manifest = { e: { file: "assets/e.js", name: "e", isEntry: true, imports: ["_gone.js"] }, s: { file: "s.css" } };
    expect(() => documentAssets(broken, "e")).toThrow("unknown import _gone.js");
  });
});

describe("stylesheetFile", () => {
  it("also finds a stylesheet attached to a chunk", () => {
    expect(stylesheetFile({ e: { file: "assets/e.js", css: ["assets/s.css"] } })).toBe("assets/s.css");
  });

  it.each<[string, Manifest]>([
    ["none", { e: { file: "assets/e.js" } }],
    ["two", { a: { file: "a.css" }, b: { file: "b.css" } }],
  ])("fails with %s", (_name, manifest) => {
    expect(() => stylesheetFile(manifest)).toThrow("expected one stylesheet");
  });
});

describe("eagerScripts", () => {
  it("holds the entries and their static imports but not lazily loaded modules", () => {
    const eager = eagerScripts(MANIFEST);
    expect([...eager].sort()).toEqual([
      "assets/landing-b.js",
      "assets/mark-d.js",
      "assets/react-e.js",
      "assets/shared-c.js",
      "assets/welcome-a.js",
    ]);
  });
});
