import { describe, expect, it } from "vitest";
import { escapeHtml, renderDocument, SITE_DESCRIPTION, SITE_TITLE } from "./document";

const ASSETS = { stylesheet: "/assets/s.css", script: "/assets/p.js", preloads: [] };

describe("renderDocument", () => {
  it("carries the shared frame: language, title, description, theme colours and icons", () => {
    const html = renderDocument(undefined, ASSETS, "<main></main>");
    expect(html.startsWith("<!DOCTYPE html>\n<html lang=\"en\">")).toBe(true);
    for (const line of [
      `<title>${SITE_TITLE}</title>`,
      `<meta name="description" content="${SITE_DESCRIPTION}">`,
      '<meta name="theme-color" media="(prefers-color-scheme: light)" content="#ffffff">',
      '<meta name="theme-color" media="(prefers-color-scheme: dark)" content="#000000">',
      '<link rel="icon" href="/favicon.ico" sizes="32x32">',
      '<link rel="icon" href="/icon.svg" type="image/svg+xml">',
      '<link rel="icon" href="/icon.png" type="image/png" sizes="256x256">',
      '<link rel="apple-touch-icon" href="/icon.png">',
      '<div id="root"><main></main></div>',
    ]) {
      expect(html).toContain(line);
    }
    expect(html).not.toContain("noindex");
  });

  it("escapes every page-supplied text", () => {
    const html = renderDocument(
      { title: `a<b>&"c'`, description: "</title><script>", meta: [{ property: 'x"y', content: "<z>" }] },
      { stylesheet: '/s".css', script: "/p.js?a=1&b=2", preloads: ["/q<.js"] },
      "",
    );
    expect(html).toContain("<title>a&lt;b&gt;&amp;&quot;c&#39;</title>");
    expect(html).toContain('content="&lt;/title&gt;&lt;script&gt;"');
    expect(html).toContain('<meta property="x&quot;y" content="&lt;z&gt;">');
    expect(html).toContain('href="/s&quot;.css"');
    expect(html).toContain('src="/p.js?a=1&amp;b=2"');
    expect(html).toContain('href="/q&lt;.js"');
    expect(html).not.toContain("<script>");
  });

  it("escapes the five special characters and nothing else", () => {
    expect(escapeHtml(`<&>"' ok é`)).toBe("&lt;&amp;&gt;&quot;&#39; ok é");
  });
});
