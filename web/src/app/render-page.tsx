import { renderToString } from "react-dom/server";
import { renderDocument, type DocumentAssets } from "./document";
import type { PageModule } from "./page-module";

/** The pre-rendered document of `page`, ready to be hydrated by its entry script. */
export function renderPage(page: PageModule, assets: DocumentAssets): string {
  const Page = page.default;
  return renderDocument(page.head, assets, renderToString(<Page />));
}
