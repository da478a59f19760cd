import { routerOccupantTexts } from '@/lib/i18n/families/routerOccupant';
import { inspectionKey, OCCUPANT_REASON_KEYS, occupantErrorKind, supervisorGuidanceKey, supervisorStopCommand } from './occupant';

describe('supervisorStopCommand', () => {
  it.each([
    ['windows_service', 'system', 'Spooler', "sc.exe stop 'Spooler'"],
    ['windows_service', 'system', "O'Brien svc", "sc.exe stop 'O''Brien svc'"],
    // Names of plain characters pass unchanged; every kind of single quote is doubled.
    ['windows_service', 'system', 'svc_1.a@b-c', "sc.exe stop 'svc_1.a@b-c'"],
    ['windows_service', 'system', 'a\u2019; calc; \u2019b', "sc.exe stop 'a\u2019\u2019; calc; \u2019\u2019b'"],
    ['windows_service', 'system', '\u2018x\u201Ay\u201Bz', "sc.exe stop '\u2018\u2018x\u201A\u201Ay\u201B\u201Bz'"],
    ['windows_service', 'system', "'\u2019'", "sc.exe stop '''\u2019\u2019'''"],
    ['systemd_user', 'user', 'relay.service', "systemctl --user stop -- 'relay.service'"],
    ['systemd_user', 'user', "it's.service", `systemctl --user stop -- 'it'"'"'s.service'`],
    ['systemd_system', 'system', 'nginx.service', "sudo systemctl stop -- 'nginx.service'"],
    ['systemd_system', 'system', '$(rm -rf ~).service', "sudo systemctl stop -- '$(rm -rf ~).service'"],
    ['other', 'system', "a'b", `sudo systemctl stop -- 'a'"'"'b'`],
  ])('%s %j', (kind, scope, identifier, command) => {
    expect(supervisorStopCommand({ kind, scope, identifiers: [identifier] }, identifier)).toBe(command);
  });
});

describe('occupant rules', () => {
  it.each([
    ['OCCUPANT_NOT_OWNED', 'not-owned'],
    ['OCCUPANT_IDENTITY_UNAVAILABLE', 'unverifiable'],
    ['OCCUPANT_PROTECTED', 'protected'],
    ['OCCUPANT_CHANGED', 'changed'],
    ['OCCUPANT_NOT_FOUND', 'changed'],
    ['CONFIRMATION_EXPIRED', 'changed'],
    ['OCCUPANT_PERMISSION_DENIED', 'permission-denied'],
    ['OCCUPANT_TERMINATION_FAILED', 'termination-failed'],
    ['PORT_RELEASE_TIMEOUT', 'release-timeout'],
    ['INVALID_PARAMS', 'temporary'],
    [null, 'temporary'],
  ])('error %s is %s', (code, kind) => {
    expect(occupantErrorKind(code)).toBe(kind);
  });

  it('names the guidance by supervisor kind', () => {
    const of = (kind: string) => supervisorGuidanceKey({ kind, scope: 'system', identifiers: ['x'] });
    expect(of('windows_service')).toBe('router.occupant.supervisor.windows');
    expect(of('systemd_user')).toBe('router.occupant.supervisor.systemdUser');
    expect(of('systemd_system')).toBe('router.occupant.supervisor.systemdSystem');
    expect(supervisorGuidanceKey(null)).toBe('router.occupant.supervisor.generic');
  });

  it('inspects once per occupied entry and once per reoccupation', () => {
    expect(inspectionKey('absent', null, -1)).toBeNull();
    expect(inspectionKey('unknown_occupant', 'observing', -1)).toBe('occupied');
    expect(inspectionKey('unknown_occupant', 'reoccupied', 7)).toBe('reoccupied:7');
  });
});

// Why the router cannot stop the occupant, as a Linux user reads it: never of Windows.
describe('occupant reasons on Linux', () => {
  it.each(['zh-CN', 'en'] as const)('in %s have words that speak of no Windows', (language) => {
    const texts: Readonly<Record<string, string>> = routerOccupantTexts[language];
    for (const [reason, key] of Object.entries(OCCUPANT_REASON_KEYS)) {
      expect([reason, Object.hasOwn(texts, key)]).toEqual([reason, true]);
      expect([reason, texts[key]]).not.toEqual([reason, expect.stringMatching(/Windows|PPL/)]);
    }
  });
});
