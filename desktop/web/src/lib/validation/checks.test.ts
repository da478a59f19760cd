import {
  compareUtf8Bytes,
  DEFAULT_LISTEN_ADDRESS,
  hasExactKeys,
  isListenAddress,
  isOccupantRecord,
  isRfc3339Timestamp,
  isSupervisorIdentity,
  isSystemdServiceName,
  isWellFormedText,
  isWindowsServiceName,
  normalizeListenAddress,
} from './checks';

describe('isListenAddress', () => {
  it.each<[unknown, boolean]>([
    ['127.0.0.1:19099', true],
    ['  127.0.0.1:19099 \n', true],
    ['127.0.0.1:1', true],
    ['127.0.0.1:65535', true],
    ['127.0.0.1:0', false],
    ['127.0.0.1:080', false],
    ['127.0.0.1:65536', false],
    ['127.0.0.1:123456', false],
    ['localhost:19099', false],
    ['127.0.0.2:19099', false],
    ['127.0.0.1', false],
    ['127.0.0.1:', false],
    [19099, false],
    [null, false],
  ])('%j gives %s', (value, expected) => {
    expect(isListenAddress(value)).toBe(expected);
  });
});

describe('normalizeListenAddress', () => {
  it.each<[unknown, unknown, string]>([
    [' http://127.0.0.1:20000/health ', undefined, '127.0.0.1:20000'],
    ['https://127.0.0.1:20001', undefined, '127.0.0.1:20001'],
    [undefined, '127.0.0.1:20002', '127.0.0.1:20002'],
    [undefined, ' 127.0.0.1:20003 ', ' 127.0.0.1:20003 '],
    ['10.0.0.1:19099', undefined, DEFAULT_LISTEN_ADDRESS],
    ['10.0.0.1:19099', 'localhost:1', DEFAULT_LISTEN_ADDRESS],
    ['ftp://127.0.0.1:20000', undefined, DEFAULT_LISTEN_ADDRESS],
  ])('%j with fallback %j gives %s', (reported, fallback, expected) => {
    expect(normalizeListenAddress(reported, fallback)).toBe(expected);
  });
});

describe('hasExactKeys', () => {
  it.each<[unknown, string[], boolean]>([
    [{ a: 1, b: 2 }, ['b', 'a'], true],
    [{ a: 1 }, ['a', 'b'], false],
    [{ a: 1, b: 2, c: 3 }, ['a', 'b'], false],
    [{}, [], true],
    [null, [], false],
    [[], [], false],
  ])('%j against %j', (object, keys, expected) => {
    expect(hasExactKeys(object, keys)).toBe(expected);
  });
});

describe('isRfc3339Timestamp', () => {
  it.each<[unknown, boolean]>([
    ['2024-02-29T23:59:59Z', true],
    ['2023-02-29T12:00:00Z', false],
    ['2000-02-29T00:00:00Z', true],
    ['1900-02-29T00:00:00Z', false],
    ['2024-04-31T00:00:00Z', false],
    ['2024-01-01t00:00:00Z', false],
    ['2024-01-01T00:00:00z', false],
    ['2024-01-01T24:00:00Z', false],
    ['2024-01-01T23:60:00Z', false],
    ['2024-01-01T23:00:60Z', false],
    ['2024-06-01T08:30:00.123456+08:00', true],
    ['2024-06-01T08:30:00.+08:00', false],
    ['2024-06-01T08:30:00+24:00', false],
    ['2024-06-01T08:30:00+08:60', false],
    ['2024-06-01T08:30:00', false],
    ['2024-13-01T00:00:00Z', false],
    ['2024-00-10T00:00:00Z', false],
    [20240601, false],
  ])('%j gives %s', (value, expected) => {
    expect(isRfc3339Timestamp(value)).toBe(expected);
  });
});

describe('text checks', () => {
  it.each<[unknown, boolean]>([
    ['plain', true],
    ['\u{1F600}', true],
    ['a\ud800', false],
    ['\udc00a', false],
    ['\ud800\ud800\udc00', false],
    [7, false],
  ])('isWellFormedText(%j) gives %s', (value, expected) => {
    expect(isWellFormedText(value)).toBe(expected);
  });

  it('compares UTF-8 bytes, not UTF-16 units', () => {
    // In UTF-16 units the emoji (a pair from 0xD83D) sorts before U+FF61; in
    // UTF-8 it begins with 0xF0, after U+FF61's 0xEF.
    expect(compareUtf8Bytes('\uff61', '\u{1F600}')).toBeLessThan(0);
    expect('\u{1F600}' < '\uff61').toBe(true);
    expect(compareUtf8Bytes('ab', 'abc')).toBeLessThan(0);
    expect(compareUtf8Bytes('b', 'abc')).toBeGreaterThan(0);
    expect(compareUtf8Bytes('same', 'same')).toBe(0);
  });

  it.each<[unknown, boolean]>([
    ['Spooler', true],
    ['  ', false],
    ['a,b', false],
    ['a/b', false],
    ['a\\b', false],
    ['a"b', false],
    ['a\u0007b', false],
  ])('isWindowsServiceName(%j) gives %s', (value, expected) => {
    expect(isWindowsServiceName(value)).toBe(expected);
  });

  it.each<[unknown, boolean]>([
    ['lorq-router.service', true],
    ['getty@tty1.service', true],
    ['dev-disk\\x2dby.service', true],
    ['@tty1.service', false],
    ['a@b@c.service', false],
    ['router', false],
    ['.service', false],
    ['bad name.service', false],
    ['bad\\x2.service', false],
    [`${'a'.repeat(248)}.service`, false],
    [`${'a'.repeat(247)}.service`, true],
  ])('isSystemdServiceName(%j) gives %s', (value, expected) => {
    expect(isSystemdServiceName(value)).toBe(expected);
  });
});

describe('isSupervisorIdentity', () => {
  const systemd = (identifiers: unknown, kind = 'systemd_user', scope = 'user') => ({ kind, scope, identifiers });

  it.each<[string, unknown, boolean]>([
    ['an ascending systemd list', systemd(['a.service', 'b.service']), true],
    ['a Windows service', { kind: 'windows_service', scope: 'system', identifiers: ['Lorq Router'] }, true],
    ['a system unit', systemd(['a.service'], 'systemd_system', 'system'), true],
    ['a descending list', systemd(['b.service', 'a.service']), false],
    ['a repeat', systemd(['a.service', 'a.service']), false],
    ['an empty list', systemd([]), false],
    ['17 entries', systemd(Array.from({ length: 17 }, (_, i) => `u${String(i).padStart(2, '0')}.service`)), false],
    ['16 entries', systemd(Array.from({ length: 16 }, (_, i) => `u${String(i).padStart(2, '0')}.service`)), true],
    ['a unit beginning with the at sign', systemd(['@a.service']), false],
    ['two at signs', systemd(['a@b@c.service']), false],
    ['no .service', systemd(['router']), false],
    ['a Windows name with a comma', { kind: 'windows_service', scope: 'system', identifiers: ['a,b'] }, false],
    ['systemd_user with scope system', systemd(['a.service'], 'systemd_user', 'system'), false],
    ['an extra key', { ...systemd(['a.service']), extra: 1 }, false],
    ['an identifier over 256 bytes', { kind: 'windows_service', scope: 'system', identifiers: ['é'.repeat(129)] }, false],
    ['identifiers that are not a list', systemd('a.service'), false],
  ])('%s', (_name, value, expected) => {
    expect(isSupervisorIdentity(value)).toBe(expected);
  });

  it('refuses a record whose JSON exceeds 4096 bytes', () => {
    const names = Array.from({ length: 16 }, (_, i) => `${String.fromCharCode(97 + i)}${'x'.repeat(250)}`);
    expect(isSupervisorIdentity({ kind: 'windows_service', scope: 'system', identifiers: names })).toBe(false);
  });
});

describe('isOccupantRecord', () => {
  const forceable = {
    pid: 4242,
    verification_mode: 'verified_identity',
    process_name: 'lorq-router',
    executable: '/opt/lorq/lorq-router',
    listen_addr: DEFAULT_LISTEN_ADDRESS,
    recovery: { action: 'force_terminate' },
    confirmation_token: 'tok-1',
    expires_at: '2026-01-01T00:00:30Z',
  };
  const base = {
    pid: 7,
    verification_mode: 'windows_pid_only',
    listen_addr: DEFAULT_LISTEN_ADDRESS,
  };

  it.each<[string, unknown, boolean]>([
    ['a forceable occupant', forceable, true],
    ['one extra key', { ...forceable, note: 'x' }, false],
    ['an expiry that is no timestamp', { ...forceable, expires_at: 'soon' }, false],
    ['a blank token', { ...forceable, confirmation_token: '  ' }, false],
    ['a recovery with a reason for force', { ...forceable, recovery: { action: 'force_terminate', reason: 'x' } }, false],
    ['another listen address', { ...forceable, listen_addr: '127.0.0.1:1' }, false],
    ['pid 0', { ...forceable, pid: 0 }, false],
    ['pid above 32 bits', { ...forceable, pid: 4294967296 }, false],
    ['a fractional pid', { ...forceable, pid: 1.5 }, false],
    ['only one process field', { ...forceable, executable: undefined }, false],
    ['a blank process name', { ...forceable, process_name: ' ' }, false],
    [
      'verified without process fields, different user',
      { ...base, verification_mode: 'verified_identity', recovery: { action: 'manual_stop_required', reason: 'different_user' } },
      true,
    ],
    [
      'verified without process fields, another reason',
      { ...base, verification_mode: 'verified_identity', recovery: { action: 'manual_stop_required', reason: 'insufficient_privilege' } },
      false,
    ],
    ['pid-only, service managed', { ...base, recovery: { action: 'manual_stop_required', reason: 'service_managed' } }, true],
    [
      'service managed with a supervisor',
      {
        ...base,
        recovery: { action: 'manual_stop_required', reason: 'service_managed' },
        supervisor: { kind: 'systemd_user', scope: 'user', identifiers: ['lorq.service'] },
      },
      true,
    ],
    [
      'service managed with a bad supervisor',
      {
        ...base,
        recovery: { action: 'manual_stop_required', reason: 'service_managed' },
        supervisor: { kind: 'systemd_user', scope: 'system', identifiers: ['lorq.service'] },
      },
      false,
    ],
    [
      'a supervisor for another reason',
      {
        ...base,
        recovery: { action: 'manual_stop_required', reason: 'different_user' },
        supervisor: { kind: 'systemd_user', scope: 'user', identifiers: ['lorq.service'] },
      },
      false,
    ],
    ['an unknown manual reason', { ...base, recovery: { action: 'manual_stop_required', reason: 'other' } }, false],
    ['unavailable, protected', { ...base, recovery: { action: 'unavailable', reason: 'protected_process' } }, true],
    ['unavailable, unknown reason', { ...base, recovery: { action: 'unavailable', reason: 'different_user' } }, false],
    ['an unknown action', { ...base, recovery: { action: 'ignore' } }, false],
    ['an unknown mode', { ...base, verification_mode: 'guess', recovery: { action: 'unavailable', reason: 'protected_process' } }, false],
    [
      'process fields with pid-only verification',
      { ...base, process_name: 'a', executable: '/a', recovery: { action: 'unavailable', reason: 'protected_process' } },
      false,
    ],
    ['no record', null, false],
  ])('%s', (_name, record, expected) => {
    const cleaned =
      record !== null && typeof record === 'object'
        ? Object.fromEntries(Object.entries(record).filter(([, value]) => value !== undefined))
        : record;
    expect(isOccupantRecord(cleaned)).toBe(expected);
  });

  it('compares the listen address with the expected one exactly', () => {
    expect(isOccupantRecord({ ...forceable, listen_addr: '127.0.0.1:20000' }, '127.0.0.1:20000')).toBe(true);
    expect(isOccupantRecord({ ...forceable, listen_addr: ' 127.0.0.1:20000' }, '127.0.0.1:20000')).toBe(false);
    expect(isOccupantRecord(forceable, 'localhost:19099')).toBe(false);
  });
});
