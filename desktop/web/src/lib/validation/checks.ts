// The page's own shape checks for what it shows or acts on. Each answers false
// for anything malformed, values of the wrong type included; callers then
// refuse the action or leave the value out.

export const DEFAULT_LISTEN_ADDRESS = '127.0.0.1:19099';

const LISTEN_ADDRESS = /^127\.0\.0\.1:([1-9][0-9]{0,4})$/;

export function isListenAddress(value: unknown): value is string {
  if (typeof value !== 'string') {
    return false;
  }
  const match = LISTEN_ADDRESS.exec(value.trim());
  return match !== null && Number(match[1]) <= 65535;
}

export function normalizeListenAddress(reported: unknown, fallback?: unknown): string {
  if (typeof reported === 'string') {
    let candidate = reported.trim();
    for (const scheme of ['http://', 'https://']) {
      if (candidate.startsWith(scheme)) {
        candidate = candidate.slice(scheme.length);
        break;
      }
    }
    const slash = candidate.indexOf('/');
    if (slash >= 0) {
      candidate = candidate.slice(0, slash);
    }
    if (isListenAddress(candidate)) {
      return candidate;
    }
  }
  if (isListenAddress(fallback)) {
    return fallback;
  }
  return DEFAULT_LISTEN_ADDRESS;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function hasExactKeys(object: unknown, keys: readonly string[]): boolean {
  if (!isPlainObject(object)) {
    return false;
  }
  const own = Object.keys(object);
  return own.length === keys.length && own.every((key) => keys.includes(key));
}

const RFC3339 =
  /^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\.[0-9]+)?(?:Z|[+-]([0-9]{2}):([0-9]{2}))$/;

function daysInMonth(year: number, month: number): number {
  if (month === 2) {
    const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
    return leap ? 29 : 28;
  }
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

export function isRfc3339Timestamp(value: unknown): value is string {
  if (typeof value !== 'string') {
    return false;
  }
  const match = RFC3339.exec(value);
  if (match === null) {
    return false;
  }
  const [year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offsetHour = 0, offsetMinute = 0] =
    match.slice(1).map((part) => (part === undefined ? 0 : Number(part)));
  return (
    month >= 1 &&
    month <= 12 &&
    day >= 1 &&
    day <= daysInMonth(year, month) &&
    hour <= 23 &&
    minute <= 59 &&
    second <= 59 &&
    offsetHour <= 23 &&
    offsetMinute <= 59
  );
}

// True when every surrogate is one half of a pair in the right order.
export function isWellFormedText(text: unknown): text is string {
  if (typeof text !== 'string') {
    return false;
  }
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const next = i + 1 < text.length ? text.charCodeAt(i + 1) : -1;
      if (next < 0xdc00 || next > 0xdfff) {
        return false;
      }
      i += 1;
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      return false;
    }
  }
  return true;
}

const encoder = new TextEncoder();

function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

export function compareUtf8Bytes(a: string, b: string): number {
  const left = encoder.encode(a);
  const right = encoder.encode(b);
  const shared = Math.min(left.length, right.length);
  for (let i = 0; i < shared; i += 1) {
    const difference = (left[i] ?? 0) - (right[i] ?? 0);
    if (difference !== 0) {
      return difference;
    }
  }
  return left.length - right.length;
}

// A control character: U+0000 to U+001F, U+007F to U+009F (C0, DEL and C1), as the
// desktop and the manager count them.
export function hasControlCharacter(text: string): boolean {
  return /\p{Cc}/u.test(text);
}

export function isWindowsServiceName(text: unknown): boolean {
  return (
    typeof text === 'string' &&
    text.trim().length > 0 &&
    !hasControlCharacter(text) &&
    !/[/\\,"]/.test(text)
  );
}

const SYSTEMD_SUFFIX = '.service';
const SYSTEMD_STEM = /^(?:[A-Za-z0-9:_.@-]|\\x[0-9A-Fa-f]{2})+$/;

export function isSystemdServiceName(text: unknown): boolean {
  if (typeof text !== 'string' || utf8Length(text) > 255 || !text.endsWith(SYSTEMD_SUFFIX)) {
    return false;
  }
  const stem = text.slice(0, -SYSTEMD_SUFFIX.length);
  return (
    stem.length > 0 &&
    !stem.startsWith('@') &&
    stem.split('@').length <= 2 &&
    SYSTEMD_STEM.test(stem)
  );
}

const SUPERVISOR_PAIRS: ReadonlyArray<readonly [string, string]> = [
  ['windows_service', 'system'],
  ['systemd_user', 'user'],
  ['systemd_system', 'system'],
];

export function isSupervisorIdentity(value: unknown): boolean {
  if (!isPlainObject(value) || !hasExactKeys(value, ['kind', 'scope', 'identifiers'])) {
    return false;
  }
  const { kind, scope, identifiers } = value;
  if (!Array.isArray(identifiers) || identifiers.length < 1 || identifiers.length > 16) {
    return false;
  }
  const nameCheck = kind === 'windows_service' ? isWindowsServiceName : isSystemdServiceName;
  let previous: string | undefined;
  for (const entry of identifiers as unknown[]) {
    if (
      typeof entry !== 'string' ||
      entry.length === 0 ||
      !isWellFormedText(entry) ||
      utf8Length(entry) > 256 ||
      (previous !== undefined && compareUtf8Bytes(entry, previous) <= 0) ||
      !nameCheck(entry)
    ) {
      return false;
    }
    previous = entry;
  }
  if (!SUPERVISOR_PAIRS.some(([k, s]) => k === kind && s === scope)) {
    return false;
  }
  return utf8Length(JSON.stringify(value)) <= 4096;
}

function isNonBlankText(value: unknown): boolean {
  return typeof value === 'string' && value.trim().length > 0;
}

export function isOccupantRecord(record: unknown, expected: unknown = DEFAULT_LISTEN_ADDRESS): boolean {
  if (!isPlainObject(record)) {
    return false;
  }
  const { pid, verification_mode: mode, listen_addr: listenAddr, recovery } = record;
  if (
    typeof pid !== 'number' ||
    !Number.isInteger(pid) ||
    pid < 1 ||
    pid > 4294967295 ||
    !isListenAddress(expected) ||
    listenAddr !== expected ||
    !isPlainObject(recovery)
  ) {
    return false;
  }

  const baseKeys = ['pid', 'verification_mode', 'listen_addr', 'recovery'];
  if (mode === 'verified_identity') {
    const hasName = Object.hasOwn(record, 'process_name');
    const hasExecutable = Object.hasOwn(record, 'executable');
    if (hasName !== hasExecutable) {
      return false;
    }
    if (hasName) {
      if (!isNonBlankText(record.process_name) || !isNonBlankText(record.executable)) {
        return false;
      }
      baseKeys.push('process_name', 'executable');
    } else if (recovery.action !== 'manual_stop_required' || recovery.reason !== 'different_user') {
      return false;
    }
  } else if (mode !== 'windows_pid_only') {
    return false;
  }

  switch (recovery.action) {
    case 'force_terminate':
      return (
        hasExactKeys(recovery, ['action']) &&
        hasExactKeys(record, [...baseKeys, 'confirmation_token', 'expires_at']) &&
        isNonBlankText(record.confirmation_token) &&
        isRfc3339Timestamp(record.expires_at)
      );
    case 'manual_stop_required':
      if (!hasExactKeys(recovery, ['action', 'reason'])) {
        return false;
      }
      if (recovery.reason === 'service_managed') {
        return (
          hasExactKeys(record, baseKeys) ||
          (hasExactKeys(record, [...baseKeys, 'supervisor']) &&
            isSupervisorIdentity(record.supervisor))
        );
      }
      return (
        (recovery.reason === 'insufficient_privilege' || recovery.reason === 'different_user') &&
        hasExactKeys(record, baseKeys)
      );
    case 'unavailable':
      return (
        hasExactKeys(recovery, ['action', 'reason']) &&
        (recovery.reason === 'protected_process' || recovery.reason === 'identity_unavailable') &&
        hasExactKeys(record, baseKeys)
      );
    default:
      return false;
  }
}
