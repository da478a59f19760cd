import { act, render, screen } from '@testing-library/react';
import { applyTheme, readStoredTheme, THEME_STORAGE_KEY } from './theme';
import { ThemeProvider, useTheme } from './ThemeProvider';

function Probe() {
  const { theme, setTheme } = useTheme();
  return (
    <button type="button" onClick={() => setTheme('dark')}>
      {theme}
    </button>
  );
}

const root = document.documentElement;

describe('themes', () => {
  afterEach(() => {
    window.localStorage.clear();
    delete root.dataset.theme;
    root.style.colorScheme = '';
  });

  it.each([
    ['dark', 'dark'],
    ['light', 'light'],
    ['warm', 'warm'],
    ['Dark', 'warm'],
    ['blue', 'warm'],
  ])('stored %s starts in %s', (stored, expected) => {
    window.localStorage.setItem(THEME_STORAGE_KEY, stored);
    expect(readStoredTheme()).toBe(expected);
  });

  it.each([
    ['dark', 'dark'],
    ['light', 'light'],
    ['warm', 'light'],
  ] as const)('%s uses the %s colour scheme', (theme, scheme) => {
    applyTheme(theme);
    expect(root.dataset.theme).toBe(theme);
    expect(root.style.colorScheme).toBe(scheme);
  });

  it('applies the stored theme at once and stores a switch', async () => {
    window.localStorage.setItem(THEME_STORAGE_KEY, 'light');
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(root.dataset.theme).toBe('light');
    await act(async () => screen.getByRole('button').click());
    expect(root.dataset.theme).toBe('dark');
    expect(window.localStorage.getItem(THEME_STORAGE_KEY)).toBe('dark');
  });

  it('starts warm and still switches with storage blocked', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('blocked');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('blocked');
    });
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(screen.getByRole('button')).toHaveTextContent('warm');
    await act(async () => screen.getByRole('button').click());
    expect(root.dataset.theme).toBe('dark');
  });
});
