// ESLint for the page and for the Node.js scripts beside it (the fake account service, the demo,
// the browser, desktop and release tests, the benchmarks). scripts/lint-page runs it from the
// repository's root with this file as its config, so the patterns below are relative to the root;
// the plugins resolve from ui/node_modules, where the page's build installs them.
import js from '@eslint/js';
import prettier from 'eslint-config-prettier';
import { defineConfig } from 'eslint/config';
import pluginVue from 'eslint-plugin-vue';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default defineConfig(
  js.configs.recommended,
  tseslint.configs.recommendedTypeChecked,
  pluginVue.configs['flat/recommended'],
  {
    // The page, its unit tests, its fake host and its build's own code, checked with their types
    // (the test project holds all of them).
    files: ['ui/**/*.ts', 'ui/**/*.vue'],
    languageOptions: {
      globals: globals.browser,
      parserOptions: {
        parser: tseslint.parser,
        project: 'tsconfig.test.json',
        tsconfigRootDir: import.meta.dirname,
        extraFileExtensions: ['.vue'],
      },
    },
    rules: {
      // The compiler already fails on an undefined name, and knows the build's defined constants.
      'no-undef': 'off',
      // Components are imported where they are used, never registered by name, so a one-word
      // name cannot clash with an HTML element.
      'vue/multi-word-component-names': 'off',
    },
  },
  {
    files: ['ui/vite.config.ts', 'ui/vite-plugins/**/*.ts'],
    languageOptions: { globals: globals.node },
  },
  {
    // The one component that shows markup, sanitised above its template; `tag` names an element.
    files: ['ui/src/components/SafeHtml.vue'],
    rules: { 'vue/no-v-html': 'off', 'vue/no-v-text-v-html-on-component': 'off' },
  },
  {
    // The QR code's SVG, which the generator draws from the page's own invite code.
    files: ['ui/src/pages/invite/InviteFriendPage.vue'],
    rules: { 'vue/no-v-html': 'off' },
  },
  {
    // The host rejects a command with a plain text, not an Error; the fake host does the same.
    files: ['ui/tests/fake-host/**/*.ts'],
    rules: { '@typescript-eslint/only-throw-error': 'off' },
  },
  {
    // Scripts run by Node.js, without types to check them against.
    files: ['**/*.mjs', '**/*.mts', '**/*.js'],
    extends: [tseslint.configs.disableTypeChecked],
    languageOptions: { globals: globals.node },
  },
  {
    // Scripts that drive a browser: the functions they hand to the page run there.
    files: ['ui/tests/e2e/**', 'ui/scripts/**', 'tests/e2e/**', 'bench/**'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  // Last: layout is Prettier's, so ESLint's layout rules are off.
  prettier,
);
