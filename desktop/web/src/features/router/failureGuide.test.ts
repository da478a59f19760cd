import type { RouterStatus } from '@/lib/bridge/types';
import {
  classifyRouterFailure,
  failureDetailsOf,
  listenOverrideMessageKey,
  parseOverridePort,
} from './failureGuide';

const failed = (fields: Partial<RouterStatus>): RouterStatus => ({ state: 'start_failed', ...fields });

describe('failureDetailsOf', () => {
  it('has nothing to say without a failure', () => {
    expect(failureDetailsOf(null)).toEqual({ lastError: '', lines: [] });
    expect(failureDetailsOf({ state: 'desktop_owned', last_error: 'x', recent_logs: ['y'] })).toEqual({
      lastError: '',
      lines: [],
    });
    expect(failureDetailsOf(failed({ recent_logs: [] }))).toEqual({ lastError: '', lines: [] });
  });

  it('names the manager stage and code of a status that is not a failed start', () => {
    const status = { state: 'absent', manager_stage: 'watchdog_timeout', manager_code: 'OPERATION_TIMEOUT' };
    const details = failureDetailsOf(status);
    expect(details.lastError).toBe('stage=watchdog_timeout code=OPERATION_TIMEOUT');
    expect(classifyRouterFailure(details)).toBe('watchdog-timeout');
  });

  it('keeps the last 20 redacted lines, a key block as one', () => {
    const lines = Array.from({ length: 22 }, (_, i) => `line ${i}`);
    lines.push('-----BEGIN PRIVATE KEY-----', 'MIIE', '-----END PRIVATE KEY-----', 'token=abc');
    const details = failureDetailsOf(failed({ last_error: 'password=hunter2', recent_logs: lines }));
    expect(details.lastError).toBe('password=[REDACTED]');
    expect(details.lines).toHaveLength(20);
    expect(details.lines.slice(-2)).toEqual(['[REDACTED PEM]', 'token=[REDACTED]']);
    expect(details.lines[0]).toBe('line 4');
  });
});

describe('classifyRouterFailure', () => {
  it.each([
    ['a reserved port', 'listen failed listen_refusal=access_denied', [], 'local-port-reserved'],
    ['a token glued to a letter', 'xlisten_refusal=access_denied', [], 'internal'],
    ['a word followed by a comma', 'listen_refusal=access_denied, more', [], 'internal'],
    ['reasons before stages whatever the order', 'reason=upstream_probe_failed', ['stage=readiness'], 'upstream'],
    ['the later of two reasons', '', ['reason=listen_failed', 'reason=log_open_failed'], 'log-storage'],
    ['an unknown reason falls through to the stage', 'reason=nonsense stage=spawn', [], 'spawn'],
    ['an unexpected exit without tokens', 'router exited unexpectedly (code 3)', [], 'unexpected-exit'],
    ['anything else', 'something broke', [], 'internal'],
  ])('%s', (_name, lastError, lines, category) => {
    expect(classifyRouterFailure({ lastError, lines })).toBe(category);
  });
});

describe('parseOverridePort', () => {
  it.each([
    ['19100', 19100],
    [' 8080 ', 8080],
    ['00080', 80],
    ['65535', 65535],
    ['0', null],
    ['65536', null],
    ['123456', null],
    ['localhost:8080', null],
    ['[::1]:8080', null],
    ['', null],
  ])('%j gives %s', (text, port) => {
    expect(parseOverridePort(text)).toBe(port);
  });
});

describe('listenOverrideMessageKey', () => {
  it.each([
    ['LISTEN_OVERRIDE_UNAVAILABLE', 'router.listenOverride.unavailable'],
    ['LISTEN_OVERRIDE_RESTART_BLOCKED', 'router.listenOverride.restartBlocked'],
    ['INVALID_PARAMS', 'router.listenOverride.invalidPort'],
    ['IO_ERROR', 'router.listenOverride.failed'],
    [null, 'router.listenOverride.failed'],
  ])('%s', (code, key) => {
    expect(listenOverrideMessageKey(code)).toBe(key);
  });
});
