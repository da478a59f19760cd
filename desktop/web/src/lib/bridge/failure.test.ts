import { displayCode, readFailureCode } from './failure';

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
