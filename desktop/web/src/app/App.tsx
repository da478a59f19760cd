import type { DesktopApi } from '@/lib/bridge/desktopApi';
import { LanguageProvider } from '@/lib/i18n/LanguageProvider';
import { ThemeProvider } from '@/lib/theme/ThemeProvider';
import { AppShell } from './AppShell';

// The page: the theme context around the language context around the frame.
export function App({ api }: { readonly api: DesktopApi }) {
  return (
    <ThemeProvider>
      <LanguageProvider synchronizeNativeLanguage={api.setNativeLanguage}>
        <AppShell api={api} />
      </LanguageProvider>
    </ThemeProvider>
  );
}
