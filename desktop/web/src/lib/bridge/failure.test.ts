import { displayCode, failureDetail, readFailureCode, readFailureMessage } from './failure';

describe('readFailureCode', () => {
  it.each<[unknown, string]>([
    [{ code: 'MANAGER_FAILED', message: 'the manager is unavailable' }, 'MANAGER_FAILED'],
    ['Command router_start not found', 'UNKNOWN'],
    [{ code: 7 }, 'UNKNOWN'],
    [null, 'UNKNOWN'],
    [undefined, 'UNKNOWN'],
    [new Error('x'), 'UNKNOWN'],
  ])('%j gives %s', (reason, expected) => {
    expect(readFailureCode(reason, 'UNKNOWN')).toBe(expected);
  });

  it('redacts a code before it is shown', () => {
    expect(displayCode({ code: 'password=abc' }, 'UNKNOWN')).toBe('password=[REDACTED]');
  });
});

describe('readFailureMessage', () => {
  it.each<[string, unknown, string]>([
    ['a message', { code: 'EXPORT_FAILED', message: 'cannot open the save dialog' }, 'cannot open the save dialog'],
    [
      'the member and rule its details name',
      { code: 'MODEL_CONFIG_INVALID', message: 'Agent model configuration is invalid', details: { path: '/codex/model', rule: 'catalog' } },
      'Agent model configuration is invalid (/codex/model: catalog)',
    ],
    ['details without a rule', { code: 'X', message: 'bad', details: { path: '/a' } }, 'bad'],
    ['a message over lines', { code: 'X', message: '  cannot write\n\tthe file  ' }, 'cannot write the file'],
    ['a secret in it', { code: 'X', message: 'refused api_key=sk-live-123 here' }, 'refused api_key=[REDACTED] here'],
    ['no message', { code: 'X' }, ''],
    ['a blank message', { code: 'X', message: ' \n ' }, ''],
    ['a message that is no text', { code: 'X', message: 7 }, ''],
    ['a plain text', 'Command x not found', ''],
    ['nothing', null, ''],
  ])('%s', (_name, reason, expected) => {
    expect(readFailureMessage(reason)).toBe(expected);
  });

  it('cuts a long message to one line of 200 characters, whole characters only', () => {
    const cut = readFailureMessage({ code: 'X', message: '文'.repeat(150) + '😀'.repeat(100) });
    expect([...cut]).toHaveLength(200);
    expect(cut.endsWith('😀…')).toBe(true);
  });

  it('names a failure by its code, then its message', () => {
    expect(failureDetail('EXPORT_FAILED', 'cannot write the exported file')).toBe('EXPORT_FAILED: cannot write the exported file');
    expect(failureDetail('EXPORT_FAILED', '')).toBe('EXPORT_FAILED');
    expect(failureDetail('password=abc', '')).toBe('password=[REDACTED]');
  });
});
