// @vitest-environment jsdom
import { expect, it } from "vitest";
import { startDownload } from "./start-download";

it("clicks one hidden link to the disk image with its download name, then removes it", () => {
  const clicked: HTMLAnchorElement[] = [];
  const onClick = (event: MouseEvent) => {
    clicked.push(event.target as HTMLAnchorElement);
    event.preventDefault();
  };
  document.addEventListener("click", onClick, true);
  try {
    startDownload(document);
  } finally {
    document.removeEventListener("click", onClick, true);
  }
  expect(clicked).toHaveLength(1);
  const link = clicked[0]!;
  expect(link.getAttribute("href")).toBe("/downloads/Quenloft.dmg");
  expect(link.download).toBe("Quenloft.dmg");
  expect(link.rel).toBe("noopener noreferrer");
  expect(link.hidden).toBe(true);
  expect(link.isConnected).toBe(false);
  expect(document.querySelectorAll("a")).toHaveLength(0);
});
