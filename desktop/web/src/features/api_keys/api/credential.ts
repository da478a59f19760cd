import { credentialFailureKey } from '@/lib/bridge/credential';
import { hasControlCharacter } from '@/lib/validation/checks';

export const MAX_KEY_BYTES = 16_384;

// Why a typed key is not sent, as the key of the sentence that says so.
export type KeyRefusal = 'apikey.error.length' | 'apikey.error.control';

// The white space a key loses at its ends, as code points: Unicode's White_Space, the set
// the desktop trims and refuses at the ends of a stored key. Not String.prototype.trim's,
// which keeps U+0085 and takes U+FEFF.
export const KEY_WHITE_SPACE = [
  '0009', '000A', '000B', '000C', '000D', '0020', '0085', '00A0', '1680', '2000', '2001', '2002', '2003',
  '2004', '2005', '2006', '2007', '2008', '2009', '200A', '2028', '2029', '202F', '205F', '3000',
] as const;

const WHITE_SPACE: ReadonlySet<number> = new Set(KEY_WHITE_SPACE.map((hex) => Number.parseInt(hex, 16)));

// `text` without the white space at its ends.
export function trimKey(text: string): string {
  const points = Array.from(text);
  let start = 0;
  let end = points.length;
  while (start < end && WHITE_SPACE.has(points[start]?.codePointAt(0) ?? -1)) start += 1;
  while (end > start && WHITE_SPACE.has(points[end - 1]?.codePointAt(0) ?? -1)) end -= 1;
  return points.slice(start, end).join('');
}

// The trimmed key when it may be sent, else why not. A control character stands in no key:
// the store refuses one, and no header carries it to the relay. Spaces inside are kept.
export function acceptedKey(text: string): { readonly key: string } | { readonly refused: KeyRefusal } {
  const key = trimKey(text);
  const bytes = new TextEncoder().encode(key).length;
  if (key === '' || bytes > MAX_KEY_BYTES) return { refused: 'apikey.error.length' };
  if (hasControlCharacter(key)) return { refused: 'apikey.error.control' };
  return { key };
}

// Whether pasted text is refused before the field takes it. A one-line field drops the line
// breaks of what is pasted, which would leave another key to save; at either end they are
// only the copied line's own and go as the trim does.
export function refusedPaste(text: string): boolean {
  return hasControlCharacter(trimKey(text));
}

export function credentialErrorKey(code: string | null): string {
  return credentialFailureKey(code) ?? 'apikey.error.load';
}
