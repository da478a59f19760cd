import type { IdentityPhase, IdentityStatus } from '@/lib/bridge/types';

export const IDENTITY_PHASES: readonly IdentityPhase[] = [
  'disconnected',
  'authorizing',
  'connected',
  'renewing',
  'expired',
  'reauth_required',
  'revocation_pending',
  'rejected',
];

export const IDENTITY_ERROR_KEYS: Readonly<Record<string, string>> = {
  CERT_SERVICE_UNAVAILABLE: 'identity.error.certServiceUnavailable',
  IDENTITY_NETWORK_UNAVAILABLE: 'identity.error.networkUnavailable',
  ORG_MEMBERSHIP_REQUIRED: 'identity.error.membershipRequired',
  CERT_REAUTH_REQUIRED: 'identity.error.certReauthRequired',
  CERT_OPERATION_CONFLICT: 'identity.error.operationConflict',
  IDENTITY_STORAGE_UNAVAILABLE: 'identity.error.storageUnavailable',
  IDENTITY_BUSY: 'identity.error.busy',
  IDENTITY_STATE_INVALID: 'identity.error.invalidState',
};

// A phase the page does not know counts as signed out.
export function shownPhase(status: IdentityStatus | null): IdentityPhase {
  const phase = status?.phase;
  return IDENTITY_PHASES.find((known) => known === phase) ?? 'disconnected';
}

export function isSignedIn(phase: IdentityPhase): boolean {
  return phase === 'connected' || phase === 'renewing';
}

export function statusErrorCode(status: IdentityStatus | null): string | null {
  const code = status?.error_code;
  return typeof code === 'string' && code.length > 0 ? code : null;
}

export function errorTextKey(code: string | null): string {
  return (code !== null && Object.hasOwn(IDENTITY_ERROR_KEYS, code) && IDENTITY_ERROR_KEYS[code]) || 'identity.failed';
}

export const IDENTITY_POLL_INTERVAL_MS = 5000;
