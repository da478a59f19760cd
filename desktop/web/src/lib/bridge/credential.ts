import type { CredentialStatus } from './types';

// The credential summary as the section reads it; the key itself never comes back.
export function readCredentialStatus(value: unknown): CredentialStatus | null {
  if (typeof value !== 'object' || value === null) return null;
  const fields = value as Record<string, unknown>;
  if (typeof fields.present !== 'boolean') return null;
  const fingerprint = typeof fields.fingerprint === 'string' ? fields.fingerprint : '';
  const savedAt = typeof fields.saved_at === 'string' ? fields.saved_at : null;
  return { present: fields.present, fingerprint, saved_at: savedAt };
}

// The texts of the credential store's own failures, shown by every section that reads the key.
export function credentialFailureKey(code: string | null): string | null {
  switch (code) {
    case 'CREDENTIAL_INVALID':
      return 'apikey.error.invalid';
    case 'CREDENTIAL_IO_ERROR':
      return 'apikey.error.io';
    case 'CREDENTIAL_LOCK_TIMEOUT':
      return 'apikey.error.lock';
    default:
      return null;
  }
}
