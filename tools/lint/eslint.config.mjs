// The page scripts' lint: every name a script reads is its own, a browser's, or declared at its top
// as coming from a module loaded before it (/* global */), and every top-level name it offers
// other scripts is listed (/* exported */), so one module cannot read another's globals by
// accident and dead code does not pile up. Run by the test suite (ctest: lint_pages).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import globals from 'globals';

// The tree this file sits two folders under.
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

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
    rules: {
      'no-undef': 'error',
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none', vars: 'all' }],
    },
  },
];
