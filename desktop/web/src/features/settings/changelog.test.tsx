import { render } from '@testing-library/react';
import {
  CHANGELOG_EN,
  CHANGELOG_ZH,
  parseChangelog,
  pickLocalizedNotes,
  releaseDateOf,
  releaseHistoryEntries,
} from './changelog';
import { ChangelogMarkdown, renderInlineMarkdown } from './components/ChangelogMarkdown';

const DOC = [
  '# Changelog',
  '[中文](zh-CN/CHANGELOG.md)',
  '',
  '## v1.2.0 - 2026-02-01  ',
  '',
  'Newest.',
  '',
  '---',
  '',
  '## v1.1.0 - 2026-01-10',
  '## v1.0.5 - 2026-01-05 extra',
  'Kept in 1.1.0.',
  '## v1.0 - 2026-01-01',
  '---',
  '## v1.0.0 - 2025-12-01',
  '',
  'First.',
].join('\r\n');

describe('parseChangelog', () => {
  it('splits entries at whole release headings and drops separators and empty bodies', () => {
    expect(parseChangelog(DOC)).toEqual([
      { version: '1.2.0', date: '2026-02-01', body: 'Newest.' },
      {
        version: '1.1.0',
        date: '2026-01-10',
        body: '## v1.0.5 - 2026-01-05 extra\r\nKept in 1.1.0.\r\n## v1.0 - 2026-01-01',
      },
      { version: '1.0.0', date: '2025-12-01', body: 'First.' },
    ]);
  });

  it('leaves out an entry followed at once by the next heading', () => {
    expect(parseChangelog('## v2.0.0 - 2026-01-01\n## v1.0.0 - 2025-01-01\nx').map((e) => e.version)).toEqual([
      '1.0.0',
    ]);
  });

  it('reads both embedded documents with the same versions and dates', () => {
    const en = parseChangelog(CHANGELOG_EN).map(({ version, date }) => `${version} ${date}`);
    const zh = parseChangelog(CHANGELOG_ZH).map(({ version, date }) => `${version} ${date}`);
    expect(en).toEqual(zh);
    expect(en[0]).toMatch(/^0\.6\.1 /);
  });
});

describe('pickLocalizedNotes', () => {
  const both = '简体中文\n\n修复了启动。\n\nEnglish\n\nFixed the start.';
  it.each([
    [both, 'en', 'Fixed the start.'],
    [both, 'zh-CN', '修复了启动。'],
    ['  plain notes  ', 'en', 'plain notes'],
    [both.replace(/\n/g, '\r\n'), 'en', both.replace(/\n/g, '\r\n')],
    ['简体中文\n\n中文\n\nEnglish\n\n   ', 'en', '简体中文\n\n中文\n\nEnglish'],
    ['简体中文\n\nonly chinese', 'en', '简体中文\n\nonly chinese'],
  ] as const)('%j in %s', (notes, language, shown) => {
    expect(pickLocalizedNotes(notes, language)).toBe(shown);
  });
});

describe('releaseDateOf', () => {
  it.each([
    ['2026-03-01T10:00:00Z', '2026-03-01'],
    [' 2026-03-01 ', '2026-03-01'],
    ['March 1', 'March 1'],
  ])('%j', (text, date) => {
    expect(releaseDateOf(text)).toBe(date);
  });
});

describe('releaseHistoryEntries', () => {
  const documents = { en: DOC, zh: DOC };
  it.each([
    ['a known version with a leading v', { version: 'v1.2.0', notes: 'x' }, 3],
    ['an update without notes', { version: '1.3.0' }, 3],
    ['notes that pick to nothing', { version: '1.3.0', notes: '   ' }, 3],
    ['no update', null, 3],
  ])('adds nothing for %s', (_name, update, count) => {
    expect(releaseHistoryEntries('en', update, documents)).toHaveLength(count);
  });

  it('puts a new offered version first with its publication date', () => {
    const update = { version: 'v1.3.0', notes: '简体中文\n\n新\n\nEnglish\n\nNew', published_at: '2026-03-01T10:00:00Z' };
    expect(releaseHistoryEntries('en', update, documents)[0]).toEqual({
      version: '1.3.0',
      date: '2026-03-01',
      body: 'New',
    });
  });
});

describe('ChangelogMarkdown', () => {
  const html = (source: string) => render(<ChangelogMarkdown source={source} />).container.innerHTML;

  it('renders headings, lists and paragraphs of the subset', () => {
    expect(html('## Title\r\n### Added\r\n- one `a`\r\n* two\r\nline one\r\nline two\r\n  - sub\r\n  - sub2')).toBe(
      '<div class="changelog-markdown"><h3>Title</h3><h4>Added</h4><ul><li>one <code>a</code></li><li>two</li></ul>' +
        '<p>line one line two - sub - sub2</p></div>',
    );
  });

  it('ends a paragraph at a list line', () => {
    expect(html('text\n- item')).toBe('<div class="changelog-markdown"><p>text</p><ul><li>item</li></ul></div>');
  });

  it.each([
    ['**bold `code`**', '<strong>bold <code>code</code></strong>'],
    ['**a*b**', '**a*b**'],
    ['[site](https://example.org/x)', '<a href="https://example.org/x" target="_blank" rel="noopener noreferrer">site</a>'],
    ['[local](zh-CN/CHANGELOG.md)', '<span>local</span>'],
    ['<b>not markup</b> `x', '&lt;b&gt;not markup&lt;/b&gt; `x'],
  ])('inline %j', (text, expected) => {
    expect(render(<p>{renderInlineMarkdown(text)}</p>).container.innerHTML).toBe(`<p>${expected}</p>`);
  });
});
