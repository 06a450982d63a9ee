// The lint of every script the program ships: the local pages and their modules (ui/, shared/),
// the pages' inline scripts (handed over by the suite as ui/<page>.inline.js, on the page's lines),
// the scripts the shell injects into pages (src/shell/scripts/, src/platform/bridge/), the clip
// renderer's page (render/composition.js) and the node scripts (sidecar/, render/*.mjs). Every name
// a script reads is its own, its runtime's (a browser's or node's), or, in a page, declared at its
// top as coming from a module loaded before it (/* global */), or, in a page of ES modules
// (Trimhall), imported; every top-level name a classic script offers other scripts is listed
// (/* exported */), so one file cannot read another's names by accident and dead code does not
// pile up. Run by the test suite (ctest: lint_pages).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import globals from 'globals';

// The tree this file sits two folders under.
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const RULES = {
  'no-undef': 'error',
  'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none', vars: 'all' }],
};

export default [
  {
    basePath: ROOT,
    files: ['ui/**/*.js', 'shared/**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: {
        ...globals.browser,
        // The shared modules and a few page modules also load under node, behind a typeof check.
        module: 'readonly',
        require: 'readonly',
        process: 'readonly',
      },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: RULES,
  },
  {
    // The pages whose files are ES modules: each reads what it imports and the browser's names.
    basePath: ROOT,
    files: ['ui/trimhall/**/*.js', 'ui/trimhall.inline.js', 'ui/studio/**/*.js', 'ui/studio.inline.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    // An import is read-only: assigning one throws when the page runs.
    rules: { ...RULES, 'no-import-assign': 'error' },
  },
  {
    // Injected into pages by the shell, and the renderer's page: browser scripts, each whole in
    // itself. The handshake bootstrap's build and capabilities are written in when it is installed.
    basePath: ROOT,
    files: ['src/shell/scripts/**/*.js', 'src/platform/bridge/**/*.js', 'render/**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: {
        ...globals.browser,
        __MARLOW_HANDSHAKE_BUILD__: 'readonly',
        __MARLOW_HANDSHAKE_CAPS__: 'readonly',
        // The desktop injection's rules also load under node for their tests, behind a typeof check.
        module: 'readonly',
      },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: RULES,
  },
  {
    // The sidecars and the renderer's command line: ES modules run by node.
    basePath: ROOT,
    files: ['sidecar/**/*.mjs', 'render/**/*.mjs'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.node },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: RULES,
  },
];
