import { readStored, writeStored } from '../storage';

export const THEMES = ['warm', 'light', 'dark'] as const;
export type Theme = (typeof THEMES)[number];
export const DEFAULT_THEME: Theme = 'warm';
export const THEME_STORAGE_KEY = 'lorq-router.theme';

export function isTheme(value: unknown): value is Theme {
  return typeof value === 'string' && (THEMES as readonly string[]).includes(value);
}

export function readStoredTheme(): Theme {
  const stored = readStored(THEME_STORAGE_KEY);
  return isTheme(stored) ? stored : DEFAULT_THEME;
}

export function writeStoredTheme(theme: Theme): void {
  writeStored(THEME_STORAGE_KEY, theme);
}

// Native form controls and scrollbars follow the colour scheme.
export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  root.dataset.theme = theme;
  root.style.colorScheme = theme === 'dark' ? 'dark' : 'light';
}
