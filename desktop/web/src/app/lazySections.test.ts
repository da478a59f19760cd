// The texts travel with the code that shows them: the entry script carries only the first
// screen's families, and each section in a chunk of its own adds its families when its module
// runs. Both are read from the sources as the bundler reads them: the static imports from a
// starting module (dynamic imports begin another chunk), and the text keys written in the
// files reached.
import { readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import type { Family, Texts } from '@/lib/i18n/families/types';

const SRC = join(process.cwd(), 'src');
const FAMILY_FOLDER = join(SRC, 'lib/i18n/families');

function resolveModule(from: string, specifier: string): string | null {
  const base = specifier.startsWith('@/') ? join(SRC, specifier.slice(2)) : specifier.startsWith('.') ? join(dirname(from), specifier) : null;
  if (base === null) return null;
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, join(base, 'index.ts')]) {
    try {
      if (statSync(candidate).isFile() && /\.tsx?$/.test(candidate)) return candidate;
    } catch {
      // not this one
    }
  }
  return null;
}

// The files a module pulls in with it: `import type` is erased and `import()` is a chunk of its own.
function staticGraph(start: string): Set<string> {
  const seen = new Set<string>();
  const pending = [start];
  while (pending.length > 0) {
    const file = pending.pop() as string;
    if (seen.has(file)) continue;
    seen.add(file);
    const source = readFileSync(file, 'utf8');
    for (const match of source.matchAll(/^(?:import|export)(?!\s+type\b)[^;'"()]*?['"]([^'"]+)['"]/gm)) {
      const next = resolveModule(file, match[1] as string);
      if (next !== null) pending.push(next);
    }
  }
  return seen;
}

const ALL_KEYS = new Set<string>();
const familyModules = import.meta.glob<Record<string, Family<Texts>>>('../lib/i18n/families/*.ts', { eager: true });
for (const module of Object.values(familyModules)) {
  for (const family of Object.values(module)) Object.keys(family['zh-CN']).forEach((key) => ALL_KEYS.add(key));
}

// The keys written in the files: whole literals that name a key, and the fixed start of a
// template literal that builds one (`router.health.${state}`).
function keysIn(files: Iterable<string>): { whole: Set<string>; prefixes: Set<string> } {
  const whole = new Set<string>();
  const prefixes = new Set<string>();
  for (const file of files) {
    if (file.startsWith(FAMILY_FOLDER)) continue;
    const source = readFileSync(file, 'utf8');
    for (const match of source.matchAll(/(['"`])([a-z]+\.[A-Za-z0-9_.-]*)(\$\{)?/g)) {
      const text = match[2] as string;
      if (match[3] !== undefined && match[1] === '`') {
        if ([...ALL_KEYS].some((key) => key.startsWith(text))) prefixes.add(text);
      } else if (ALL_KEYS.has(text)) {
        whole.add(text);
      }
    }
  }
  return { whole, prefixes };
}

async function freshDictionaries() {
  vi.resetModules();
  return import('@/lib/i18n/dictionaries');
}

function missing(dictionary: Readonly<Record<string, string>>, files: Iterable<string>): string[] {
  const { whole, prefixes } = keysIn(files);
  const have = Object.keys(dictionary);
  return [
    ...[...whole].filter((key) => !Object.hasOwn(dictionary, key)),
    ...[...prefixes].filter((prefix) => !have.some((key) => key.startsWith(prefix))).map((prefix) => `${prefix}…`),
  ].sort();
}

const lazySource = readFileSync(join(SRC, 'app/lazySections.ts'), 'utf8');
const SECTION_MODULES = [...lazySource.matchAll(/import\('([^']+)'\)/g)].map((match) => {
  const file = resolveModule(join(SRC, 'app/lazySections.ts'), match[1] as string);
  if (file === null) throw new Error(`unresolved section ${match[1]}`);
  return file;
});

describe('texts and chunks', () => {
  const entry = staticGraph(join(SRC, 'main.tsx'));
  const familiesOf = (files: Set<string>) =>
    [...files].filter((file) => file.startsWith(FAMILY_FOLDER) && !file.endsWith('types.ts')).map((file) => relative(FAMILY_FOLDER, file)).sort();

  it('finds the sections and the keys it reads', () => {
    expect(SECTION_MODULES.map((file) => relative(SRC, file))).toContain('features/agents/components/AgentsSection.tsx');
    expect(keysIn(entry).whole).toContain('nav.router');
    expect(keysIn(entry).prefixes).toContain('router.health.');
  });

  it('carries only the first screen families in the entry, and every key the entry shows', async () => {
    // The Router section's log bundle says why a file could not be saved: those texts come too.
    expect(familiesOf(entry)).toEqual([
      'agentsLeave.ts',
      'files.ts',
      'frame.ts',
      'identity.ts',
      'router.ts',
      'routerFailure.ts',
      'routerOccupant.ts',
    ]);
    for (const section of SECTION_MODULES) expect(entry.has(section)).toBe(false);
    const { DICTIONARIES, LANGUAGES } = await freshDictionaries();
    for (const language of LANGUAGES) expect([language, missing(DICTIONARIES[language], entry)]).toEqual([language, []]);
    expect(Object.hasOwn(DICTIONARIES.en, 'agents.unset')).toBe(false);
  });

  it.each(SECTION_MODULES.map((file) => [relative(SRC, file), file]))(
    '%s brings every key its chunk shows, in both languages',
    async (_name, file) => {
      const { DICTIONARIES, LANGUAGES } = await freshDictionaries();
      const graph = staticGraph(file);
      const before = Object.keys(DICTIONARIES.en).length;
      await import(/* @vite-ignore */ file);
      expect(Object.keys(DICTIONARIES.en).length).toBeGreaterThan(before);
      for (const language of LANGUAGES) expect([language, missing(DICTIONARIES[language], graph)]).toEqual([language, []]);
    },
  );
});
