// The page's lint rules. `make test` runs them (the web_eslint test); locally: `npm run lint`.
import { readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import js from '@eslint/js';
import { createTypeScriptImportResolver } from 'eslint-import-resolver-typescript';
import importX from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

const here = fileURLToPath(new URL('.', import.meta.url));
const features = readdirSync(new URL('./src/features', import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);

// Who may import whom: a feature stands alone (the app composes features), the shared
// folders know no feature and no app, and only tests reach the test helpers.
export const boundaryZones = [
  ...features.map((feature) => ({
    target: `./src/features/${feature}`,
    from: './src/features',
    except: [`./${feature}`],
    message: 'A feature imports no other feature; move what both need to src/lib or src/components.',
  })),
  {
    target: ['./src/features', './src/components', './src/lib', './src/testing'],
    from: './src/app',
    message: 'Only the app imports the app.',
  },
  {
    target: ['./src/components', './src/lib'],
    from: './src/features',
    message: 'Shared code knows no feature.',
  },
  {
    target: './src/!(testing)/**/!(*.test).{ts,tsx}',
    from: './src/testing',
    message: 'Only tests import the test helpers.',
  },
];

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/', 'native/'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ['src/**/*.{ts,tsx}'],
    plugins: { 'import-x': importX, 'react-hooks': reactHooks },
    languageOptions: { globals: globals.browser },
    settings: {
      'import-x/resolver-next': [createTypeScriptImportResolver({ project: `${here}tsconfig.app.json` })],
    },
    rules: {
      // The two classic rules; the rest of the plugin's set judges code for the React
      // Compiler, which the page does not use (it flags the latest-value ref pattern).
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      'import-x/no-restricted-paths': ['error', { basePath: here, zones: boundaryZones }],
      'import-x/no-unresolved': 'error',
    },
  },
  {
    files: ['src/**/*.test.{ts,tsx}', 'src/testing/**'],
    languageOptions: { globals: { ...globals.browser, ...globals.node, ...globals.vitest } },
  },
  {
    files: ['*.{js,ts,mjs}', 'scripts/**', 'lint_tests/**'],
    languageOptions: { globals: globals.node },
  },
  {
    // The functions a browser test hands to the page run in the browser.
    files: ['browser_tests/**'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
