import { act, render, screen } from '@testing-library/react';
import { LanguageProvider, useLanguage } from './LanguageProvider';
import { LANGUAGE_STORAGE_KEY } from './languageStore';

function Probe() {
  const { language, setLanguage, t } = useLanguage();
  return (
    <div>
      <span data-testid="label">{t('nav.router')}</span>
      <button type="button" onClick={() => setLanguage(language === 'en' ? 'zh-CN' : 'en')}>
        switch
      </button>
    </div>
  );
}

describe('LanguageProvider', () => {
  afterEach(() => {
    window.localStorage.clear();
  });

  it('starts in zh-CN, sets lang and tells the native side once per change', async () => {
    const synchronize = vi.fn(() => Promise.resolve(null));
    render(
      <LanguageProvider synchronizeNativeLanguage={synchronize}>
        <Probe />
      </LanguageProvider>,
    );
    expect(screen.getByTestId('label')).toHaveTextContent('路由控制');
    expect(document.documentElement.lang).toBe('zh-CN');
    expect(synchronize.mock.calls).toEqual([['zh-CN']]);

    await act(async () => screen.getByRole('button').click());
    expect(screen.getByTestId('label')).toHaveTextContent('Router control');
    expect(document.documentElement.lang).toBe('en');
    expect(synchronize.mock.calls).toEqual([['zh-CN'], ['en']]);
    expect(window.localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('en');
  });

  it('ignores a failed synchronisation and a storage that refuses writes', async () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    const synchronize = vi.fn(() => Promise.reject(new Error('no tray')));
    render(
      <LanguageProvider synchronizeNativeLanguage={synchronize}>
        <Probe />
      </LanguageProvider>,
    );
    await act(async () => screen.getByRole('button').click());
    expect(screen.getByTestId('label')).toHaveTextContent('Router control');
    expect(window.localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBeNull();
  });
});
