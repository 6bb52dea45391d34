// Lint rules for the local service's scripts, run from that folder with
// this file as its configuration (the packages are this folder's).
import js from "@eslint/js";
import globals from "globals";

export default [
  {
    files: ["*.mjs", "tests/*.mjs"],
    languageOptions: { ecmaVersion: "latest", sourceType: "module", globals: { ...globals.node } },
    rules: {
      ...js.configs.recommended.rules,
      "no-unused-vars": ["error", { argsIgnorePattern: "^_", caughtErrors: "none" }],
    },
  },
];
