import { DEFAULT_LANGUAGE, DICTIONARIES, type Dictionaries, type Language } from './dictionaries';

export type TextParams = Readonly<Record<string, unknown>>;

// The language's text, else the Chinese one, else the key itself, so a gap in
// a dictionary never shows an empty label.
export function lookupText(
  language: Language,
  key: string,
  dictionaries: Dictionaries = DICTIONARIES,
): string {
  const own = dictionaries[language];
  if (Object.hasOwn(own, key)) {
    return own[key] as string;
  }
  const fallback = dictionaries[DEFAULT_LANGUAGE];
  if (Object.hasOwn(fallback, key)) {
    return fallback[key] as string;
  }
  return key;
}

const PLACEHOLDER = /\{([^}]*)\}/g;

// Only own properties fill a placeholder; an unknown name stays as written.
export function fillPlaceholders(text: string, params: TextParams = {}): string {
  return text.replace(PLACEHOLDER, (placeholder: string, name: string) =>
    Object.hasOwn(params, name) ? String(params[name]) : placeholder,
  );
}

export function placeholderNames(text: string): string[] {
  return [...text.matchAll(PLACEHOLDER)].map((match) => match[1] ?? '').sort();
}
