// Lint rules for the interface, its browser suites and its scripts.
// TypeScript is read by Babel's parser: the type checker (`tsc`) already
// answers for names and types, so the rules kept here are the ones it cannot
// see (hooks, unreachable code, shadowed or reassigned bindings).
import js from "@eslint/js";
import babelParser from "@babel/eslint-parser";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";

const typescript = {
  parser: babelParser,
  parserOptions: {
    requireConfigFile: false,
    babelOptions: {
      babelrc: false,
      configFile: false,
      presets: [["@babel/preset-typescript", { isTSX: true, allExtensions: true }], "@babel/preset-react"],
    },
  },
};

export default [
  { ignores: ["node_modules/", "dist/"] },
  {
    files: ["src/**/*.{ts,tsx}", "vite.config.ts"],
    languageOptions: { ...typescript, globals: { ...globals.browser } },
    plugins: { "react-hooks": reactHooks },
    rules: {
      ...js.configs.recommended.rules,
      // Names and types are the type checker's: Babel's scope analysis
      // does not see uses inside type annotations.
      "no-undef": "off",
      "no-unused-vars": "off",
      "no-redeclare": "off",
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    files: ["e2e/**/*.mjs", "scripts/**/*.mjs", "bench/**/*.mjs"],
    // The suites also hand functions to the page they drive.
    languageOptions: { ecmaVersion: "latest", sourceType: "module", globals: { ...globals.node, ...globals.browser } },
    rules: {
      ...js.configs.recommended.rules,
      "no-unused-vars": ["error", { argsIgnorePattern: "^_", caughtErrors: "none" }],
    },
  },
];
