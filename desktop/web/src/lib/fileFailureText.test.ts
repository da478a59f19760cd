import { FILE_FAILURE_RULES } from './bridge/failure';
import { fileFailureText, type FileAccess } from './fileFailureText';
import { filesTexts } from './i18n/families/files';
import { LANGUAGES } from './i18n/dictionaries';
import { placeholderNames } from './i18n/text';

describe('fileFailureText', () => {
  const accesses: readonly FileAccess[] = ['read', 'write'];

  it('has a sentence naming the file for every cause, read or written, in both languages', () => {
    for (const language of LANGUAGES) {
      const texts: Readonly<Record<string, string>> = filesTexts[language];
      for (const access of accesses) {
        for (const rule of FILE_FAILURE_RULES) {
          const { key } = fileFailureText({ path: '/p', rule }, access);
          expect([language, key, Object.hasOwn(texts, key)]).toEqual([language, key, true]);
          expect([language, key, placeholderNames(texts[key] ?? '')]).toEqual([language, key, ['path']]);
        }
      }
    }
  });

  it('masks a secret in the path', () => {
    expect(fileFailureText({ path: '/tmp/api_key=sk-1.zip', rule: 'file_failed' }, 'write')).toEqual({
      key: 'files.write.file_failed',
      params: { path: '/tmp/api_key=[REDACTED]' },
    });
  });
});
