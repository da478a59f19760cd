import { readStored, writeStored } from '../storage';
import { DEFAULT_LANGUAGE, type Language } from './dictionaries';

export const LANGUAGE_STORAGE_KEY = 'lorq-router.language';

export function readStoredLanguage(): Language {
  return readStored(LANGUAGE_STORAGE_KEY) === 'en' ? 'en' : DEFAULT_LANGUAGE;
}

export function writeStoredLanguage(language: Language): void {
  writeStored(LANGUAGE_STORAGE_KEY, language);
}
