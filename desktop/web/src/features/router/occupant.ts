// Rules of the port-occupant recovery: error kinds, reasons, supervisor guidance and the
// stop commands the user may copy.

export type OccupantErrorKind =
  | 'not-owned'
  | 'unverifiable'
  | 'protected'
  | 'changed'
  | 'permission-denied'
  | 'termination-failed'
  | 'release-timeout'
  | 'temporary';

export const OCCUPANT_ERROR_KEYS: Readonly<Record<OccupantErrorKind, string>> = {
  'not-owned': 'router.occupant.error.not-owned',
  unverifiable: 'router.occupant.error.unverifiable',
  protected: 'router.occupant.error.protected',
  changed: 'router.occupant.error.changed',
  'permission-denied': 'router.occupant.error.permissionDenied',
  'termination-failed': 'router.occupant.error.terminationFailed',
  'release-timeout': 'router.occupant.error.releaseTimeout',
  temporary: 'router.occupant.error.temporary',
};

export function occupantErrorKind(code: string | null): OccupantErrorKind {
  switch (code) {
    case 'OCCUPANT_NOT_OWNED':
      return 'not-owned';
    case 'OCCUPANT_IDENTITY_UNAVAILABLE':
      return 'unverifiable';
    case 'OCCUPANT_PROTECTED':
      return 'protected';
    case 'OCCUPANT_CHANGED':
    case 'OCCUPANT_NOT_FOUND':
    case 'CONFIRMATION_EXPIRED':
      return 'changed';
    case 'OCCUPANT_PERMISSION_DENIED':
      return 'permission-denied';
    case 'OCCUPANT_TERMINATION_FAILED':
      return 'termination-failed';
    case 'PORT_RELEASE_TIMEOUT':
      return 'release-timeout';
    default:
      return 'temporary';
  }
}

export const OCCUPANT_REASON_KEYS: Readonly<Record<string, string>> = {
  service_managed: 'router.occupant.reason.serviceManaged',
  // The Linux branch: the text written for Windows as well stays in the dictionaries.
  insufficient_privilege: 'router.occupant.reason.insufficientPrivilege.linux',
  different_user: 'router.occupant.reason.differentUser',
  protected_process: 'router.occupant.reason.protectedProcess',
  identity_unavailable: 'router.occupant.reason.identityUnavailable',
};

export interface Supervisor {
  readonly kind: string;
  readonly scope: string;
  readonly identifiers: readonly string[];
}

export function supervisorGuidanceKey(supervisor: Supervisor | null): string {
  if (supervisor === null) return 'router.occupant.supervisor.generic';
  if (supervisor.kind === 'windows_service') return 'router.occupant.supervisor.windows';
  if (supervisor.kind === 'systemd_user') return 'router.occupant.supervisor.systemdUser';
  return 'router.occupant.supervisor.systemdSystem';
}

// The identifier as one literal word of the shell that runs the command, so a
// name with a quote inside can never end the word early. PowerShell ends a
// single-quoted string at U+2018, U+2019, U+201A and U+201B as well as at "'",
// and reads each of them doubled as the character itself.
function powershellLiteral(text: string): string {
  return `'${text.replace(/['\u2018\u2019\u201A\u201B]/g, (quote) => quote + quote)}'`;
}

function posixWord(text: string): string {
  return `'${text.replace(/'/g, `'"'"'`)}'`;
}

export function supervisorStopCommand(supervisor: Supervisor, identifier: string): string {
  if (supervisor.kind === 'windows_service') return `sc.exe stop ${powershellLiteral(identifier)}`;
  if (supervisor.kind === 'systemd_user') return `systemctl --user stop -- ${posixWord(identifier)}`;
  return `sudo systemctl stop -- ${posixWord(identifier)}`;
}

// The fields of an occupant record that has passed isOccupantRecord.
export interface OccupantRecord {
  readonly pid: number;
  readonly verification_mode: 'verified_identity' | 'windows_pid_only';
  readonly process_name?: string;
  readonly executable?: string;
  readonly listen_addr: string;
  readonly recovery: { readonly action: string; readonly reason?: string };
  readonly supervisor?: Supervisor;
  readonly confirmation_token?: unknown;
  readonly expires_at?: string;
}

export function inspectionKey(
  state: string | undefined,
  observation: string | null,
  reoccupiedRevision: number,
): string | null {
  if (state !== 'unknown_occupant') return null;
  return observation === 'reoccupied' ? `reoccupied:${reoccupiedRevision}` : 'occupied';
}
