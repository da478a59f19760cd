import changelogEn from '../../../CHANGELOG.md?raw';
import changelogZh from '../../../zh-CN/CHANGELOG.md?raw';
import type { Language } from '@/lib/i18n/dictionaries';

// The release history the page carries, and the release notes of an offered update.

export const CHANGELOG_EN: string = changelogEn;
export const CHANGELOG_ZH: string = changelogZh;

export interface ChangelogEntry {
  readonly version: string;
  readonly date: string;
  readonly body: string;
}

export interface OfferedUpdate {
  readonly version?: unknown;
  readonly notes?: unknown;
  readonly published_at?: unknown;
}

const CHANGELOG_HEADING = /^## v(\d+\.\d+\.\d+) - (\d{4}-\d{2}-\d{2})[ \t]*\r?$/gm;
const TRAILING_SEPARATOR = /\n---\s*$/;

export function parseChangelog(text: string): ChangelogEntry[] {
  const headings = [...text.matchAll(CHANGELOG_HEADING)];
  const entries: ChangelogEntry[] = [];
  headings.forEach((heading, index) => {
    const start = heading.index + heading[0].length;
    const end = headings[index + 1]?.index ?? text.length;
    const body = text.slice(start, end).replace(TRAILING_SEPARATOR, '').trim();
    if (body !== '') {
      entries.push({ version: heading[1] ?? '', date: heading[2] ?? '', body });
    }
  });
  return entries;
}

const MARKER = '简体中文\n\n';
const SEPARATOR = '\n\nEnglish\n\n';

export function pickLocalizedNotes(notes: string, language: Language): string {
  const trimmed = notes.trim();
  if (!trimmed.startsWith(MARKER)) {
    return trimmed;
  }
  const at = trimmed.indexOf(SEPARATOR);
  if (at < MARKER.length) {
    return trimmed;
  }
  const chinese = trimmed.slice(MARKER.length, at).trim();
  const english = trimmed.slice(at + SEPARATOR.length).trim();
  if (chinese === '' || english === '') {
    return trimmed;
  }
  return language === 'en' ? english : chinese;
}

export function releaseDateOf(text: string): string {
  const trimmed = text.trim();
  return /^\d{4}-\d{2}-\d{2}/.test(trimmed) ? trimmed.slice(0, 10) : trimmed;
}

function textOf(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function releaseHistoryEntries(
  language: Language,
  update: OfferedUpdate | null | undefined,
  documents: { readonly en: string; readonly zh: string } = { en: CHANGELOG_EN, zh: CHANGELOG_ZH },
): ChangelogEntry[] {
  const entries = parseChangelog(language === 'en' ? documents.en : documents.zh);
  const version = textOf(update?.version).trim().replace(/^v/, '');
  if (version === '' || entries.some((entry) => entry.version === version)) {
    return entries;
  }
  const notes = textOf(update?.notes).trim();
  if (notes === '') {
    return entries;
  }
  const picked = pickLocalizedNotes(notes, language);
  if (picked === '') {
    return entries;
  }
  const published = textOf(update?.published_at).trim();
  return [{ version, date: published === '' ? '' : releaseDateOf(published), body: picked }, ...entries];
}
