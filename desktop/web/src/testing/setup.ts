import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

// The test files share one page per worker (isolate: false in vite.config.ts), so nothing a
// test leaves in the page's storage reaches the next file.
afterEach(() => {
  cleanup();
  window.localStorage.clear();
  window.sessionStorage.clear();
});
