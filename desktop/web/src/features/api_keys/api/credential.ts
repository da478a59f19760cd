import { credentialFailureKey } from '@/lib/bridge/credential';
import { hasControlCharacter } from '@/lib/validation/checks';

export const MAX_KEY_BYTES = 16_384;

// Why a typed key is not sent, as the key of the sentence that says so.
export type KeyRefusal = 'apikey.error.length' | 'apikey.error.control';

// The trimmed key when it may be sent, else why not. A control character stands in no key:
// the store refuses one, and no header carries it to the relay. Spaces inside are kept.
export function acceptedKey(text: string): { readonly key: string } | { readonly refused: KeyRefusal } {
  const key = text.trim();
  const bytes = new TextEncoder().encode(key).length;
  if (key === '' || bytes > MAX_KEY_BYTES) return { refused: 'apikey.error.length' };
  if (hasControlCharacter(key)) return { refused: 'apikey.error.control' };
  return { key };
}

// Whether pasted text is refused before the field takes it. A one-line field drops the line
// breaks of what is pasted, which would leave another key to save; at either end they are
// only the copied line's own and go as the trim does.
export function refusedPaste(text: string): boolean {
  return hasControlCharacter(text.trim());
}

export function credentialErrorKey(code: string | null): string {
  return credentialFailureKey(code) ?? 'apikey.error.load';
}
