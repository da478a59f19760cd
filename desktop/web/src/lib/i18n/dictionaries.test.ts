import { DICTIONARIES, LANGUAGES, type Dictionaries } from './dictionaries';
import { readStoredLanguage, LANGUAGE_STORAGE_KEY } from './languageStore';
import { fillPlaceholders, lookupText, placeholderNames } from './text';

describe('dictionaries', () => {
  const zh = DICTIONARIES['zh-CN'];
  const en = DICTIONARIES.en;

  it('hold the same key set in both languages', () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(zh).sort());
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
      const bad = Object.entries(DICTIONARIES[language]).filter(([, text]) => text.trim() === '' || /<[a-z/]/i.test(text));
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
