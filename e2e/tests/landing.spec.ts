// The landing page: its six sections, share metadata, and motion that each section runs once.
import type { Locator, Page } from "@playwright/test";
import { expect, finishAnimations, shownOpacity, test } from "../support/fixtures.ts";

const SECTIONS = [".qnl-hiw", ".qnl-folder", ".qnl-privacy", ".qnl-closer"];
// What the sections animate; each must end fully shown.
const ANIMATED = [
  ".qnl-hiw-title",
  ".qnl-hiw-tag",
  ".qnl-hiw-l-node",
  ".qnl-hiw-r-node",
  ".qnl-hiw-mark",
  ".qnl-hiw-mark-label",
  ".qnl-hiw-dot",
  ".qnl-fade-up",
  ".qnl-folder-line",
  ".qnl-closer-mark",
  ".qnl-closer-dot",
];

// Waits until the page has painted twice, so that the observers have had their turn.
const nextFrames = (page: Page) =>
  page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));

// Scrolls so that `fraction` of the section's height lies above the viewport's bottom 10 %.
async function scrollSectionTo(page: Page, section: Locator, fraction: number): Promise<void> {
  await section.evaluate((element, part) => {
    const top = element.getBoundingClientRect().top + window.scrollY;
    const counted = window.innerHeight * 0.9;
    window.scrollTo(0, top - counted + element.getBoundingClientRect().height * part);
  }, fraction);
  await nextFrames(page);
}

// Revealing every section and finishing all motion gives the final picture.
async function revealAll(page: Page): Promise<void> {
  for (const selector of SECTIONS) {
    const section = page.locator(selector);
    await section.scrollIntoViewIfNeeded();
    await expect(section).toHaveClass(/qnl-in-view/);
  }
  await finishAnimations(page);
  await page.evaluate(() => window.scrollTo(0, 0));
}

test.describe("landing page", () => {
  test("renders every section's texts and links", async ({ page }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/");
    await expect(page).toHaveTitle("The Quenloft");
    const hero = page.locator(".qnl-hero");
    await expect(hero.getByRole("link")).toHaveText(["The Quenloft", "Privacy", "Sign in", "Download for Mac"]);
    await expect(page.getByRole("heading", { level: 1, name: "build your ai model" })).toBeVisible();
    await expect(hero.getByText("made from your data. owned by you.")).toBeVisible();

    const hiw = page.locator(".qnl-hiw");
    await expect(hiw.getByRole("heading")).toHaveText("How it works.");
    await expect(hiw.locator(".qnl-hiw-l-node")).toHaveText(["texts", "notes", "documents", "mail"]);
    await expect(hiw.locator(".qnl-hiw-r-node")).toHaveText(["chat", "search", "code", "build"]);
    await expect(hiw.locator(".qnl-hiw-mark-label")).toHaveText("your model");
    await expect(hiw.locator(".qnl-hiw-l-line")).toHaveCount(4);
    await expect(hiw.locator(".qnl-hiw-r-line")).toHaveCount(4);
    await expect(hiw.getByText("Trained on what you write, tuned for what you do.")).toBeVisible();

    const folder = page.locator(".qnl-folder");
    await expect(folder.getByRole("heading")).toHaveText("A lab in a folder.");
    await expect(folder.getByText("Yours to export and run anywhere.")).toBeVisible();
    await expect(folder.locator(".qnl-folder-line")).toHaveText([
      "your_model/",
      "adapter.safetensors",
      "style_profile.json",
      "manifest.toml",
      "eval_report.md",
      "audit.log",
    ]);

    const privacy = page.locator(".qnl-privacy");
    await expect(privacy.getByRole("heading")).toHaveText("Your writing never leaves your Mac.");
    await expect(privacy.getByText("Read locally and trained privately, with every byte in the audit log.")).toBeVisible();

    const closer = page.locator(".qnl-closer");
    await expect(closer.getByRole("heading")).toHaveText("Make one of your own.");
    const download = closer.getByRole("link", { name: "Download for Mac" });
    await expect(download).toHaveAttribute("href", "/downloads/Quenloft.dmg");
    await expect(download).toHaveAttribute("download", "Quenloft.dmg");

    const footer = page.locator(".qnl-landing-footer");
    await expect(footer).toContainText("The Quenloft");
    await expect(footer.getByRole("link")).toHaveText(["Privacy", "Terms", "Contact"]);

    // Black and white sections alternate.
    const backgrounds = await page
      .locator(".qnl-hero, .qnl-hiw, .qnl-folder, .qnl-privacy, .qnl-closer, .qnl-landing-footer")
      .evaluateAll((parts) => parts.map((part) => getComputedStyle(part).backgroundColor));
    expect(backgrounds).toEqual(["rgb(255, 255, 255)", "rgb(0, 0, 0)", "rgb(255, 255, 255)", "rgb(0, 0, 0)", "rgb(255, 255, 255)", "rgb(0, 0, 0)"]);
  });

  test("has its description and share metadata under the public base address", async ({ page }) => {
    await page.goto("/");
    const meta = (selector: string) => page.locator(`meta[${selector}]`);
    await expect(meta('name="description"')).toHaveAttribute("content", "Your personal model. Trained on you. Yours to keep.");
    await expect(meta('property="og:title"')).toHaveAttribute("content", "The Quenloft");
    await expect(meta('property="og:site_name"')).toHaveAttribute("content", "The Quenloft");
    await expect(meta('property="og:description"')).toHaveAttribute(
      "content",
      "Train an AI model on your own writing. You own it. Host it. Take it anywhere.",
    );
    await expect(meta('property="og:type"')).toHaveAttribute("content", "website");
    await expect(meta('property="og:image"')).toHaveAttribute("content", /^https?:\/\/[^/]+(\/[^/]+)*\/icon-1024\.png$/);
    await expect(meta('property="og:image:width"')).toHaveAttribute("content", "1024");
    await expect(meta('property="og:image:height"')).toHaveAttribute("content", "1024");
    await expect(meta('property="og:image:alt"')).toHaveAttribute("content", "The Quenloft");
    await expect(meta('name="twitter:card"')).toHaveAttribute("content", "summary");
  });

  test("a section starts its motion when 15 % of it is above the bottom 10 %, and only once", async ({ page }) => {
    await page.goto("/");
    const folder = page.locator(".qnl-folder");
    // Record every time a section gets qnl-in-view, with where the page was scrolled to.
    await page.evaluate(() => {
      const log: { section: string; scrollY: number }[] = [];
      (window as unknown as { inViewLog: typeof log }).inViewLog = log;
      for (const section of document.querySelectorAll(".qnl-reveal")) {
        let had = false;
        new MutationObserver(() => {
          const has = section.classList.contains("qnl-in-view");
          if (has && !had) log.push({ section: section.className.split(" ")[0]!, scrollY: Math.round(window.scrollY) });
          had = has;
        }).observe(section, { attributes: true, attributeFilter: ["class"] });
      }
    });
    const inViewLog = () => page.evaluate(() => (window as unknown as { inViewLog: unknown[] }).inViewLog);
    await expect(page.locator(".qnl-reveal")).toHaveCount(4);
    await expect(folder).not.toHaveClass(/qnl-in-view/);
    // Held at the first frame: the section's parts are not shown yet.
    expect(await shownOpacity(folder.locator(".qnl-folder-line"))).toBe(0);

    // Inside the viewport but only in its bottom 10 %: not counted.
    await scrollSectionTo(page, folder, -0.05);
    expect(await folder.evaluate((element) => element.getBoundingClientRect().top < window.innerHeight)).toBe(true);
    // 10 % of it counted: still not enough.
    await scrollSectionTo(page, folder, 0.1);
    await expect(folder).not.toHaveClass(/qnl-in-view/);
    await scrollSectionTo(page, folder, 0.2);
    await expect(folder).toHaveClass(/qnl-in-view/);
    const revealedAt = await page.evaluate(() => Math.round(window.scrollY));
    await finishAnimations(page);
    expect(await shownOpacity(folder.locator(".qnl-folder-line"))).toBe(1);

    // Away and back again: nothing starts over.
    await page.evaluate(() => window.scrollTo(0, 0));
    await nextFrames(page);
    await folder.scrollIntoViewIfNeeded();
    await nextFrames(page);
    await expect(folder).toHaveClass(/qnl-in-view/);
    expect(await shownOpacity(folder.locator(".qnl-folder-line"))).toBe(1);
    const states = await folder.evaluate((element) => element.getAnimations({ subtree: true }).map((a) => a.playState));
    expect(states.every((state) => state === "finished")).toBe(true);
    expect((await inViewLog()).filter((entry) => (entry as { section: string }).section === "qnl-folder")).toEqual([
      { section: "qnl-folder", scrollY: revealedAt },
    ]);
  });

  test("every section's parts are shown in full once its motion has run", async ({ page, shot }) => {
    // Four sections scrolled to and two full-page pictures: more steps than most tests.
    test.slow();
    await page.goto("/");
    await revealAll(page);
    for (const part of ANIMATED) expect(await shownOpacity(page.locator(part)), part).toBe(1);
    // The travelling dots are only seen while they travel.
    expect(await shownOpacity(page.locator(".qnl-hiw-travel"))).toBe(0);
    await shot("landing-light-motion");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot("landing-dark-motion");
  });

  test("with reduced motion everything is shown at once, and nothing waits to be seen", async ({ page, shot }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/");
    for (const part of [".qnl-hero-c1", ".qnl-hero-c2", ".qnl-hero-dot", ".qnl-letter", ".qnl-hero-sub", ".qnl-hero-download", ...ANIMATED]) {
      expect(await shownOpacity(page.locator(part)), part).toBe(1);
    }
    expect(await page.evaluate(() => document.getAnimations().length)).toBe(0);
    await shot("landing-light-reduced-motion");
    await page.emulateMedia({ colorScheme: "dark", reducedMotion: "reduce" });
    await shot("landing-dark-reduced-motion");
  });

  test("the hero draws its mark and heading in order", async ({ page }) => {
    await page.goto("/");
    const timing = await page.evaluate(() =>
      document.getAnimations().flatMap((animation) => {
        const target = (animation.effect as KeyframeEffect | null)?.target;
        const name = target?.getAttribute("class")?.split(" ").find((c) => c.startsWith("qnl-hero-"));
        if (!name) return [];
        const t = animation.effect!.getTiming();
        return [`${name} ${(animation as CSSAnimation).animationName} ${t.delay}+${t.duration}`];
      }),
    );
    expect(timing.sort()).toEqual(
      [
        "qnl-hero-c1 qnl-kf-fade 200+600",
        "qnl-hero-c1 qnl-kf-hero-c1 800+2000",
        "qnl-hero-c2 qnl-kf-fade 200+600",
        "qnl-hero-c2 qnl-kf-hero-c2 800+2000",
        "qnl-hero-flash qnl-kf-hero-flash 2500+750",
        "qnl-hero-dot qnl-kf-hero-dot 3050+500",
        "qnl-hero-sub qnl-kf-fade 4000+500",
        "qnl-hero-download qnl-kf-fade 4500+500",
      ].sort(),
    );
  });
});

test.describe("landing page without script", () => {
  test.use({ javaScriptEnabled: false });

  test("reads in full: no section waits for a script to show it", async ({ page }) => {
    await page.goto("/");
    await expect(page.locator(".qnl-reveal")).toHaveCount(0);
    for (const part of ANIMATED) expect(await shownOpacity(page.locator(part)), part).toBe(1);
    await expect(page.getByRole("heading", { name: "Make one of your own." })).toBeVisible();
  });
});
