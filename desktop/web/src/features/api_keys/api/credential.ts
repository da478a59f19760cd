import { credentialFailureKey } from '@/lib/bridge/credential';

export const MAX_KEY_BYTES = 16_384;

// Why a typed key is not sent, as the key of the sentence that says so.
export type KeyRefusal = 'apikey.error.length' | 'apikey.error.nul';

// The trimmed key when it may be sent, else why not. A NUL stands in no key: the store
// refuses one, and a key cut at it would reach the relay as another key.
export function acceptedKey(text: string): { readonly key: string } | { readonly refused: KeyRefusal } {
  const key = text.trim();
  const bytes = new TextEncoder().encode(key).length;
  if (key === '' || bytes > MAX_KEY_BYTES) return { refused: 'apikey.error.length' };
  if (key.includes('\u0000')) return { refused: 'apikey.error.nul' };
  return { key };
}

export function credentialErrorKey(code: string | null): string {
  return credentialFailureKey(code) ?? 'apikey.error.load';
}
