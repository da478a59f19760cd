import { credentialFailureKey } from '@/lib/bridge/credential';

export const MAX_KEY_BYTES = 16_384;

// The trimmed key when it may be sent, else null.
export function acceptedKey(text: string): string | null {
  const key = text.trim();
  const bytes = new TextEncoder().encode(key).length;
  return key === '' || bytes > MAX_KEY_BYTES ? null : key;
}

export function credentialErrorKey(code: string | null): string {
  return credentialFailureKey(code) ?? 'apikey.error.load';
}
