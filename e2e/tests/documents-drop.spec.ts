// The Documents card takes what its detail line promises, "Drag in, or pick a folder": files
// and folders dropped on the window, and folders from the dialog. The host (here the real one,
// through `qnl-desktop invoke`) takes the documents inside a folder.
import { expect, test, type Page } from "../support/fixtures.ts";

const card = (page: Page) => page.locator("[data-card='documents']");

// A drag of one file over the window, then its drop, as the page's events see them.
async function dragFileOverWindow(page: Page, { drop }: { drop: boolean }): Promise<{ overTaken: boolean; dropTaken: boolean | null }> {
  return page.evaluate((dropIt) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(["text"], "letter.md", { type: "text/markdown" }));
    const fire = (type: string) => {
      const event = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer });
      document.querySelector("main")!.dispatchEvent(event);
      return event.defaultPrevented;
    };
    fire("dragenter");
    const overTaken = fire("dragover");
    return { overTaken, dropTaken: dropIt ? fire("drop") : null };
  }, drop);
}

// What the window does once the drop is in: it names the dropped paths to the page.
function hostDrop(page: Page, paths: readonly string[]): Promise<void> {
  return page.evaluate((dropped) => void window.dispatchEvent(new CustomEvent("qnl-host-drop", { detail: { paths: dropped } })), paths);
}

test.describe("documents dropped or picked as folders", () => {
  test.beforeEach(({ host }) => {
    host.home.writeFile("Writing/a.md", "# a\nFirst letter.");
    host.home.writeFile("Writing/drafts/b.txt", "Second letter.");
    host.home.writeFile("Writing/photo.png", "not a document");
    host.home.writeFile("Writing/.hidden.md", "hidden");
  });

  test("a file drag marks the card and the drop is taken from the browser", async ({ page, host, shot }) => {
    await host.install();
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/connect");
    await expect(page.getByRole("button", { name: "Pick a folder for Documents" })).toBeVisible();
    const dragged = await dragFileOverWindow(page, { drop: false });
    expect(dragged.overTaken).toBe(true);
    await expect(card(page)).toHaveAttribute("data-drop-target", "");
    await shot("documents-drag-over");
    const dropped = await dragFileOverWindow(page, { drop: true });
    // Taken, so the browser does not open the file in place of the page.
    expect(dropped.dropTaken).toBe(true);
    await expect(card(page)).not.toHaveAttribute("data-drop-target");
    await expect(card(page)).toHaveAttribute("data-state", "idle");
  });

  test("a dropped folder uploads each document in it", async ({ page, backend, host, shot }) => {
    await host.install();
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/connect");
    await expect(page.getByRole("button", { name: "Add Documents" })).toBeVisible();
    await hostDrop(page, [`${host.home.home}/Writing`]);
    await expect(card(page)).toHaveAttribute("data-state", "connected");
    const [call] = host.callsOf("ingest_documents");
    expect((call!.args as { paths: string[] }).paths).toEqual([`${host.home.home}/Writing`]);
    const uploads = backend.requestsTo("POST /v1/users/:user/sources/upload");
    expect(uploads).toHaveLength(2);
    expect(uploads.map((upload) => /filename="([^"]+)"/.exec(upload.text())?.[1])).toEqual(["a.md", "b.txt"]);
    await shot("documents-dropped-folder");
  });

  test("Folder… asks the dialog for folders and uploads their documents", async ({ page, backend, host }) => {
    host.pick([`${host.home.home}/Writing`]);
    await host.install();
    await page.goto("/connect");
    await page.getByRole("button", { name: "Pick a folder for Documents" }).click();
    await expect(card(page)).toHaveAttribute("data-state", "connected");
    const [dialog] = host.callsOf("plugin:dialog|open");
    expect(dialog!.args).toEqual({ title: "Pick a folder", multiple: true, directory: true });
    expect(backend.requestsTo("POST /v1/users/:user/sources/upload")).toHaveLength(2);
  });

  test("outside the window the card is as on the site, and a drop is left to the browser", async ({ page }) => {
    await page.goto("/connect");
    await expect(card(page).locator("button")).toHaveText(["Add"]);
    const dragged = await dragFileOverWindow(page, { drop: true });
    expect(dragged).toEqual({ overTaken: false, dropTaken: false });
  });
});
