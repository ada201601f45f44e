// @vitest-environment jsdom
// Every route renders on the server and hydrates on the client without a mismatch, and each
// page shows what it must.
import { afterEach, describe, expect, it, vi } from "vitest";
import { routes } from "../routes";
import { hydrate } from "../testing/dom";
import { SITE_DESCRIPTION, SITE_TITLE, type DocumentAssets } from "./document";
import type { PageModule } from "./page-module";
import { renderPage } from "./render-page";

const pages = import.meta.glob<PageModule>("../pages/*/page.tsx", { eager: true });
const pageFor = (folder: string): PageModule => {
  const page = pages[`../pages/${folder}/page.tsx`];
  if (page === undefined) throw new Error(`no page in src/pages/${folder}`);
  return page;
};

const ASSETS: DocumentAssets = {
  stylesheet: "/assets/style-abc.css",
  script: "/assets/page-abc.js",
  preloads: ["/assets/shared-abc.js"],
};

// Renders as the build does, where there is no window or document.
function serverRender(page: PageModule): string {
  vi.stubGlobal("window", undefined);
  vi.stubGlobal("document", undefined);
  try {
    return renderPage(page, ASSETS);
  } finally {
    vi.unstubAllGlobals();
  }
}

function parseDocument(html: string): Document {
  return new DOMParser().parseFromString(html, "text/html");
}

afterEach(() => {
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

describe("route list", () => {
  it("has a page for every route and a route for every page folder", () => {
    const listed = routes.map((route) => route.folder).sort();
    const folders = Object.keys(pages)
      .map((key) => key.split("/")[2])
      .sort();
    expect(folders).toEqual(listed);
  });
});

describe.each(routes.map((route) => [route.path, route] as const))("route %s", (_path, route) => {
  it("hydrates its pre-rendered markup without a mismatch or console error", async () => {
    const page = pageFor(route.folder);
    const doc = parseDocument(serverRender(page));
    const root = doc.getElementById("root");
    expect(root).not.toBeNull();
    const consoleError = vi.spyOn(console, "error");
    const Page = page.default;
    const mounted = await hydrate(root!.innerHTML, <Page />);
    expect(mounted.recoverableErrors).toEqual([]);
    expect(consoleError).not.toHaveBeenCalled();
    await mounted.unmount();
  });

  it("links the shared stylesheet, its entry script and the preloads", () => {
    const doc = parseDocument(renderPage(pageFor(route.folder), ASSETS));
    expect(doc.querySelector('link[rel="stylesheet"]')?.getAttribute("href")).toBe(ASSETS.stylesheet);
    expect(doc.querySelector('script[type="module"]')?.getAttribute("src")).toBe(ASSETS.script);
    expect([...doc.querySelectorAll('link[rel="modulepreload"]')].map((l) => l.getAttribute("href"))).toEqual(ASSETS.preloads);
    expect(doc.documentElement.lang).toBe("en");
  });
});

const meta = (doc: Document, selector: string) => doc.querySelector(`meta[${selector}]`)?.getAttribute("content");

describe("welcome page", () => {
  const html = renderPage(pageFor("welcome"), ASSETS);
  const doc = parseDocument(html);

  it("shows the mark, both lines and Begin leading to /connect", () => {
    expect(doc.querySelector("h1")?.textContent).toBe("Hello.");
    expect(doc.querySelector(".qnl-visually-hidden")?.textContent).toBe("Let's start with your writing.");
    const begin = [...doc.querySelectorAll("a")].find((a) => a.textContent === "Begin");
    expect(begin?.getAttribute("href")).toBe("/connect");
    expect((begin as HTMLElement | undefined)?.style.animationDelay).toBe("7500ms");
    const [circle, dot] = [...doc.querySelectorAll("svg circle")];
    expect([circle?.getAttribute("r"), circle?.getAttribute("stroke-width"), dot?.getAttribute("r")]).toEqual(["38", "0.5", "3"]);
    expect(doc.querySelector("svg")?.getAttribute("viewBox")).toBe("0 0 100 100");
  });

  it("reveals the second line from 5500 ms at 35 ms per letter", () => {
    const delays = [...doc.querySelectorAll<HTMLElement>(".qnl-letter")].map((l) => l.style.animationDelay);
    expect(delays).toHaveLength("Let's start with your writing.".length);
    expect(delays.slice(0, 3)).toEqual(["5500ms", "5535ms", "5570ms"]);
  });

  it("has the site's title and description", () => {
    expect(doc.title).toBe(SITE_TITLE);
    expect(meta(doc, 'name="description"')).toBe(SITE_DESCRIPTION);
    expect(meta(doc, 'name="robots"')).toBeUndefined();
  });
});

describe("landing page", () => {
  const doc = parseDocument(renderPage(pageFor("landing"), ASSETS));

  it("has the hero's links, heading and lines", () => {
    const links = Object.fromEntries([...doc.querySelectorAll(".qnl-hero a")].map((a) => [a.textContent, a.getAttribute("href")]));
    expect(links).toEqual({ "The Quenloft": "/", Privacy: "/privacy", "Sign in": "/sign-in", "Download for Mac": "/download" });
    expect(doc.querySelector("h1 .qnl-visually-hidden")?.textContent).toBe("build your ai model");
    expect(doc.querySelector(".qnl-letter")?.getAttribute("style")).toContain("2800ms");
    expect(doc.body.textContent).toContain("made from your data. owned by you.");
  });

  it("has the six sections in order, each with its texts, and links out where it must", () => {
    const parts = [...doc.querySelectorAll("main > section, #root footer")];
    expect(parts.map((part) => part.className.split(" ")[0])).toEqual([
      "qnl-hero",
      "qnl-hiw",
      "qnl-folder",
      "qnl-privacy",
      "qnl-closer",
      "qnl-landing-footer",
    ]);
    const text = (part: Element | undefined) => part?.textContent ?? "";
    for (const label of ["How it works.", "texts", "notes", "documents", "mail", "your model", "chat", "search", "code", "build"]) {
      expect(text(parts[1]), label).toContain(label);
    }
    expect(text(parts[1])).toContain("Trained on what you write, tuned for what you do.");
    expect([...parts[2]!.querySelectorAll(".qnl-folder-line")].map((line) => line.textContent)).toEqual([
      "your_model/",
      "adapter.safetensors",
      "style_profile.json",
      "manifest.toml",
      "eval_report.md",
      "audit.log",
    ]);
    expect([...parts[2]!.querySelectorAll<HTMLElement>(".qnl-folder-line")].map((line) => line.style.animationDelay)).toEqual([
      "200ms",
      "300ms",
      "400ms",
      "500ms",
      "600ms",
      "700ms",
    ]);
    expect(text(parts[3])).toBe("Your writing never leaves your Mac.Read locally and trained privately, with every byte in the audit log.");
    const closer = parts[4]!.querySelector("a");
    expect([closer?.textContent, closer?.getAttribute("href"), closer?.getAttribute("download")]).toEqual([
      "Download for Mac",
      "/downloads/Quenloft.dmg",
      "Quenloft.dmg",
    ]);
    expect(text(parts[4])).toContain("Make one of your own.");
    expect([...parts[5]!.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")])).toEqual([
      ["Privacy", "/privacy"],
      ["Terms", "/terms"],
      ["Contact", "/contact"],
    ]);
    // Pre-rendered without the watching classes, so that the page reads in full without script.
    expect(doc.querySelector(".qnl-reveal, .qnl-in-view")).toBeNull();
  });

  it("has its own description and absolute share metadata", () => {
    expect(doc.title).toBe(SITE_TITLE);
    expect(meta(doc, 'name="description"')).toBe("Your personal model. Trained on you. Yours to keep.");
    expect(meta(doc, 'property="og:title"')).toBe(SITE_TITLE);
    expect(meta(doc, 'property="og:site_name"')).toBe(SITE_TITLE);
    expect(meta(doc, 'property="og:description"')).toBe(SITE_DESCRIPTION);
    expect(meta(doc, 'property="og:type"')).toBe("website");
    expect(meta(doc, 'property="og:image"')).toBe("https://quenloft.example/icon-1024.png");
    expect(meta(doc, 'property="og:image:alt"')).toBe(SITE_TITLE);
    expect(meta(doc, 'name="twitter:card"')).toBe("summary");
  });
});

describe("not-found page", () => {
  const doc = parseDocument(renderPage(pageFor("not-found"), ASSETS));

  it("has its own title, is not indexed, and shows the two parts", () => {
    expect(doc.title).toBe("404: This page could not be found.");
    expect(meta(doc, 'name="robots"')).toBe("noindex");
    expect(doc.querySelector("h1")?.textContent).toBe("404");
    expect(doc.querySelector("h2")?.textContent).toBe("This page could not be found.");
  });
});
