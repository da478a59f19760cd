import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from '@/app/App';
import { createDesktopApi } from '@/lib/bridge/desktopApi';
import { applyTheme, readStoredTheme } from '@/lib/theme/theme';
import '@/styles/index.css';

// The stored theme is on the document before the first frame is drawn.
applyTheme(readStoredTheme());

const root = document.getElementById('root');
if (root === null) {
  throw new Error('missing #root element');
}
const api = createDesktopApi();
createRoot(root).render(
  <StrictMode>
    <App api={api} />
  </StrictMode>,
);
