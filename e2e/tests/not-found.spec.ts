import { expect, test } from "../support/fixtures.ts";

for (const path of ["/404", "/404.html"]) {
  test(`not-found page at ${path}: its title, no indexing, the two parts side by side`, async ({ page }) => {
    await page.goto(path);
    await expect(page).toHaveTitle("404: This page could not be found.");
    await expect(page.locator('meta[name="robots"]')).toHaveAttribute("content", "noindex");
    const code = page.getByRole("heading", { name: "404", exact: true });
    const text = page.getByRole("heading", { name: "This page could not be found." });
    const [codeBox, textBox] = [await code.boundingBox(), await text.boundingBox()];
    expect(codeBox!.x + codeBox!.width).toBeLessThan(textBox!.x);
    expect(Math.abs(codeBox!.y - textBox!.y)).toBeLessThan(4);
  });
}

test("not-found page is white on black in dark appearance", async ({ page, shot }) => {
  await page.emulateMedia({ colorScheme: "dark" });
  await page.goto("/404");
  const colours = await page.locator(".qnl-not-found").evaluate((main) => {
    const style = getComputedStyle(main);
    return [style.backgroundColor, style.color];
  });
  expect(colours).toEqual(["rgb(0, 0, 0)", "rgb(255, 255, 255)"]);
  await shot("not-found-dark");
});
