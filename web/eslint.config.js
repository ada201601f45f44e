// Lint rules that keep the pages' shape: imports flow lib → components → pages, pages stand
// alone, no import cycles, and the recommended TypeScript rules the tree passes.
import { readdirSync } from "node:fs";
import js from "@eslint/js";
import globals from "globals";
import importX from "eslint-plugin-import-x";
import tseslint from "typescript-eslint";

const pageFolders = readdirSync(new URL("./src/pages", import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);

/** Each zone forbids files under `target` to import anything under `from`. */
const layerZones = [
  {
    target: "./src/lib",
    from: ["./src/components", "./src/pages", "./src/app"],
    message: "src/lib holds logic without DOM; it may not reach up into components, pages or the app frame.",
  },
  {
    target: "./src/components",
    from: ["./src/pages", "./src/app"],
    message: "Shared components may not depend on a page or the app frame.",
  },
  // One zone per page folder: everything under src/pages but its own folder is off limits.
  ...pageFolders.map((folder) => ({
    target: `./src/pages/${folder}`,
    from: "./src/pages",
    except: [`./${folder}`],
    message: "Pages do not import each other; move what they share to src/components or src/lib.",
  })),
];

export default tseslint.config(
  { ignores: ["out/", "node_modules/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  // File extensions, the TypeScript parser for reading imported modules, and the TypeScript resolver.
  importX.flatConfigs.typescript,
  {
    files: ["**/*.{ts,tsx,js,mjs}"],
    rules: {
      "import-x/no-restricted-paths": ["error", { zones: layerZones }],
      "import-x/no-cycle": ["error", { ignoreExternal: true }],
      // `const { [key]: _gone, ...rest } = map` is how an entry is dropped.
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true }],
    },
  },
  {
    // The build's and this file's plain scripts run in Node; tsc checks the TypeScript files' names.
    files: ["**/*.{js,mjs}"],
    languageOptions: { globals: globals.node },
  },
);
