import { LANGUAGES, type Dictionaries } from './dictionaries';
import type { Family, Texts } from './families/types';
import { readStoredLanguage, LANGUAGE_STORAGE_KEY } from './languageStore';
import { fillPlaceholders, lookupText, placeholderNames } from './text';

// Every family, the first screen's and the sections' alike.
const FAMILIES: ReadonlyArray<[string, Family<Texts>]> = Object.entries(
  import.meta.glob<Record<string, Family<Texts>>>('./families/*.ts', { eager: true }),
).flatMap(([file, module]) => Object.values(module).map((family): [string, Family<Texts>] => [file, family]));

function merged(language: (typeof LANGUAGES)[number]): Record<string, string> {
  return Object.assign({}, ...FAMILIES.map(([, family]) => family[language])) as Record<string, string>;
}

describe('dictionaries', () => {
  const zh = merged('zh-CN');
  const en = merged('en');

  it('hold the same key set in both languages, family by family', () => {
    expect(FAMILIES.length).toBeGreaterThan(0);
    for (const [file, family] of FAMILIES) {
      expect([file, Object.keys(family.en).sort()]).toEqual([file, Object.keys(family['zh-CN']).sort()]);
    }
  });

  it('give a key that two families hold the same text in both, whichever loads last', () => {
    for (const language of LANGUAGES) {
      const seen = new Map<string, string>();
      const differing: string[] = [];
      for (const [, family] of FAMILIES) {
        for (const [key, text] of Object.entries(family[language])) {
          if (seen.has(key) && seen.get(key) !== text) differing.push(key);
          seen.set(key, text);
        }
      }
      expect(differing).toEqual([]);
    }
  });

  it('carry the same placeholders for every key', () => {
    const mismatched = Object.keys(zh).filter(
      (key) => placeholderNames(zh[key] ?? '').join() !== placeholderNames(en[key] ?? '').join(),
    );
    expect(mismatched).toEqual([]);
  });

  it('use dotted keys whose first segment is a family', () => {
    const malformed = Object.keys(zh).filter((key) => !/^[a-z]+(\.[A-Za-z0-9_-]+)+$/.test(key));
    expect(malformed).toEqual([]);
  });

  it('hold no empty text and no markup', () => {
    for (const language of LANGUAGES) {
      const bad = Object.entries(merged(language)).filter(([, text]) => text.trim() === '' || /<[a-z/]/i.test(text));
      expect(bad).toEqual([]);
    }
  });
});

describe('lookupText', () => {
  const dictionaries: Dictionaries = {
    'zh-CN': { 'app.only': '仅中文', 'app.both': '中文' },
    en: { 'app.both': 'English' },
  };

  it.each([
    ['en', 'app.both', 'English'],
    ['zh-CN', 'app.both', '中文'],
    ['en', 'app.only', '仅中文'],
    ['en', 'app.none', 'app.none'],
    ['zh-CN', 'app.none', 'app.none'],
  ] as const)('%s %s gives %s', (language, key, expected) => {
    expect(lookupText(language, key, dictionaries)).toBe(expected);
  });

  it('does not treat inherited properties as keys', () => {
    expect(lookupText('en', 'toString', dictionaries)).toBe('toString');
  });

  it('finds the frame texts', () => {
    expect(lookupText('en', 'nav.router')).toBe('Router control');
    expect(lookupText('zh-CN', 'identity.phase.reauth_required')).toBe('需要重新登录');
  });
});

describe('fillPlaceholders', () => {
  const text = lookupText('en', 'identity.confirm');

  it('leaves a placeholder without a parameter as written', () => {
    expect(fillPlaceholders(text, {})).toContain('{code}');
    expect(fillPlaceholders(text)).toContain('{code}');
  });

  it('fills 0 as 0', () => {
    expect(fillPlaceholders('a {code} b', { code: 0 })).toBe('a 0 b');
  });

  it('ignores inherited properties', () => {
    const params = Object.create({ code: 'inherited' }) as Record<string, unknown>;
    expect(fillPlaceholders('x {code}', params)).toBe('x {code}');
  });

  it('fills every occurrence and names with any character but a brace', () => {
    expect(fillPlaceholders('{a b}-{a b}-{c}', { 'a b': 1, c: 'z' })).toBe('1-1-z');
  });

  it('fills the short code into the sign-in text', () => {
    expect(fillPlaceholders(text, { code: 'ABCD-2345' })).toContain('check code ABCD-2345.');
  });
});

describe('readStoredLanguage', () => {
  afterEach(() => {
    window.localStorage.clear();
  });

  it.each([
    ['en', 'en'],
    ['zh-CN', 'zh-CN'],
    ['EN', 'zh-CN'],
    ['en-US', 'zh-CN'],
    ['zh', 'zh-CN'],
  ])('stored %s starts in %s', (stored, expected) => {
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, stored);
    expect(readStoredLanguage()).toBe(expected);
  });

  it('starts in zh-CN without a value or when storage fails', () => {
    expect(readStoredLanguage()).toBe('zh-CN');
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('blocked');
    });
    expect(readStoredLanguage()).toBe('zh-CN');
  });
});
