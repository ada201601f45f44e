// Rendering React trees into the test document (jsdom) and catching what React reports.
import type { ReactNode } from "react";
import { act } from "react";
import { createRoot, hydrateRoot, type Root } from "react-dom/client";

// React warns unless it knows that updates are wrapped in act().
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** A mounted tree and what React reported while it ran. */
export interface Mounted {
  readonly container: HTMLElement;
  /** Errors React recovered from (hydration mismatches among them). */
  readonly recoverableErrors: unknown[];
  unmount(): Promise<void>;
}

function mountPoint(html = ""): HTMLElement {
  const container = document.createElement("div");
  container.innerHTML = html;
  document.body.appendChild(container);
  return container;
}

function mounted(container: HTMLElement, root: Root, recoverableErrors: unknown[]): Mounted {
  return {
    container,
    recoverableErrors,
    unmount: async () => {
      await act(async () => root.unmount());
      container.remove();
    },
  };
}

/** Renders `node` into a fresh element of the document. */
export async function render(node: ReactNode): Promise<Mounted> {
  const container = mountPoint();
  const errors: unknown[] = [];
  const root = createRoot(container, { onRecoverableError: (error) => errors.push(error) });
  await act(async () => root.render(node));
  return mounted(container, root, errors);
}

/** Hydrates server markup `html` with `node`, the way a page script does. */
export async function hydrate(html: string, node: ReactNode): Promise<Mounted> {
  const container = mountPoint(html);
  const errors: unknown[] = [];
  let root: Root | undefined;
  await act(async () => {
    root = hydrateRoot(container, node, { onRecoverableError: (error) => errors.push(error) });
  });
  return mounted(container, root!, errors);
}
