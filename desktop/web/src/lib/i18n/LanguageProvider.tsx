import {
  createContext,
  useCallback,
  useContext,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from 'react';
import type { Language } from './dictionaries';
import { readStoredLanguage, writeStoredLanguage } from './languageStore';
import { fillPlaceholders, lookupText, type TextParams } from './text';

export type Translate = (key: string, params?: TextParams) => string;

export interface LanguageContextValue {
  readonly language: Language;
  readonly setLanguage: (language: Language) => void;
  readonly t: Translate;
}

const LanguageContext = createContext<LanguageContextValue | null>(null);

export interface LanguageProviderProps {
  readonly synchronizeNativeLanguage: (language: Language) => Promise<unknown>;
  readonly children?: ReactNode;
}

export function LanguageProvider({ synchronizeNativeLanguage, children }: LanguageProviderProps) {
  const [language, setLanguageState] = useState<Language>(readStoredLanguage);

  // The native side hears the language once at start and once per change;
  // a failed synchronisation leaves the tray and title as they were.
  // A remounted effect (development's double start) does not repeat the call.
  const synchronize = useRef(synchronizeNativeLanguage);
  synchronize.current = synchronizeNativeLanguage;
  const synchronized = useRef<Language | null>(null);
  useLayoutEffect(() => {
    document.documentElement.lang = language;
    if (synchronized.current === language) {
      return;
    }
    synchronized.current = language;
    try {
      synchronize.current(language).catch(() => undefined);
    } catch {
      // A bridge that throws at once counts as a failed synchronisation.
    }
  }, [language]);

  const setLanguage = useCallback((next: Language) => {
    setLanguageState(next);
    writeStoredLanguage(next);
  }, []);

  const t = useCallback<Translate>(
    (key, params) => fillPlaceholders(lookupText(language, key), params),
    [language],
  );

  const value = useMemo(() => ({ language, setLanguage, t }), [language, setLanguage, t]);
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

export function useLanguage(): LanguageContextValue {
  const value = useContext(LanguageContext);
  if (value === null) {
    throw new Error('useLanguage needs a LanguageProvider around it');
  }
  return value;
}
