import { Profiler, type ProfilerOnRenderCallback } from 'react';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { LanguageProvider } from '@/lib/i18n/LanguageProvider';
import { FakeBridge } from '@/testing/fakeBridge';
import { RouterSection } from './RouterSection';

const NOW = Date.parse('2026-03-01T10:00:00Z');
const SNAPSHOT_EVENT = 'router-poll-snapshot';

const flush = () => act(async () => undefined);
// A press as the page sees it; the fake clock holds the timers of user-event.
const press = (element: HTMLElement) => act(async () => void fireEvent.click(element));

function rejectWith(code: string, message = 'a native text') {
  return () => Promise.reject({ code, message });
}

function snapshot(revision: number, fields: Record<string, unknown> = {}) {
  return { revision, ...fields };
}

function healthAgo(ms: number, status = 'ok') {
  return { status, checked_at: new Date(NOW - ms).toISOString() };
}

// The router screen (in English unless a test says otherwise) over a recording fake bridge.
// The first snapshot fetch answers revision 0 with nothing in it unless a test says
// otherwise. `commits`, when given, hears every commit of the screen.
async function renderRouter(
  setup: (bridge: FakeBridge) => void = () => undefined,
  commits?: ProfilerOnRenderCallback,
  language: 'en' | 'zh-CN' = 'en',
) {
  window.localStorage.setItem('lorq-router.language', language);
  const bridge = new FakeBridge()
    .answer('router_listen_config', () => ({
      listen_addr: '127.0.0.1:19111',
      factory_default: '127.0.0.1:19099',
      overridden: false,
    }))
    .answer('poll_snapshot', () => snapshot(0));
  setup(bridge);
  const navigate = { agents: vi.fn(), logs: vi.fn() };
  const section = (
    <RouterSection api={bridge.api()} onNavigateToAgents={navigate.agents} onNavigateToLogs={navigate.logs} />
  );
  const view = render(
    <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
      {commits === undefined ? (
        section
      ) : (
        <Profiler id="router" onRender={commits}>
          {section}
        </Profiler>
      )}
    </LanguageProvider>,
  );
  await flush();
  return { bridge, navigate, view };
}

async function push(bridge: FakeBridge, payload: unknown) {
  await act(async () => bridge.emit(SNAPSHOT_EVENT, payload));
}

const headline = () => screen.getByRole('heading', { level: 2 }).textContent;
const light = () => document.querySelector('.traffic-light')?.getAttribute('data-state');
const readout = (label: string | RegExp) => {
  const term = screen.getByText(label, { selector: 'dt' });
  return term.nextElementSibling?.textContent;
};
const button = (name: string) => screen.getByRole('button', { name });
const alert = () => screen.queryByRole('alert');

describe('RouterSection', () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: NOW, toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  });
  afterEach(() => {
    vi.useRealTimers();
    window.localStorage.clear();
  });

  it('shows a stopped router before the first snapshot, with the configured address', async () => {
    await renderRouter((bridge) => bridge.answer('poll_snapshot', () => new Promise(() => undefined)));
    expect(headline()).toBe('Router is stopped');
    expect(light()).toBe('off');
    expect(button('Start router')).toBeEnabled();
    expect(button('Stop router')).toBeDisabled();
    expect(readout('Upstream health')).toBe('Unavailable');
    expect(readout('Last checked')).toBe('Not checked yet');
    expect(readout('Local address')).toBe('127.0.0.1:19111');
  });

  it('renders again only when a snapshot changes what it shows', async () => {
    const running = { status: { state: 'desktop_owned', owner: 'desktop' }, health: healthAgo(1000) };
    const commits = vi.fn();
    const { bridge } = await renderRouter((fake) => fake.answer('poll_snapshot', () => snapshot(0, running)), commits);
    expect(headline()).toBe('Router is healthy');
    const settled = commits.mock.calls.length;
    // The poll publishes every 2 s with a new revision and nothing else new.
    for (let revision = 1; revision <= 5; revision += 1) {
      await push(bridge, snapshot(revision, running));
    }
    expect(commits).toHaveBeenCalledTimes(settled);
    await push(bridge, snapshot(6, { status: { state: 'absent' } }));
    expect(commits.mock.calls.length).toBeGreaterThan(settled);
    expect(headline()).toBe('Router is stopped');
  });

  it('draws a health check only when what it shows changes, and ages the newest one', async () => {
    const status = { state: 'desktop_owned', owner: 'desktop' };
    const checkAt = (ms: number) => ({ status, health: { status: 'ok', checked_at: new Date(NOW + ms).toISOString() } });
    const commits = vi.fn();
    const { bridge } = await renderRouter((fake) => fake.answer('poll_snapshot', () => snapshot(0, checkAt(0))), commits);
    const settled = commits.mock.calls.length;
    const minute = (ms: number) =>
      new Intl.DateTimeFormat('en', { hour: '2-digit', minute: '2-digit' }).format(NOW + ms);
    // A check every 10 s, all within the minute the screen shows: nothing new to draw.
    for (let revision = 1; revision <= 5; revision += 1) {
      await act(async () => vi.advanceTimersByTime(10_000));
      await push(bridge, snapshot(revision, checkAt(revision * 10_000)));
    }
    expect(commits).toHaveBeenCalledTimes(settled);
    expect(readout('Last checked')).toBe(minute(0));
    // 30 s after the first check it is the newest check (at 50 s) that counts.
    await act(async () => vi.advanceTimersByTime(30_000));
    expect(headline()).toBe('Router is healthy');
    await act(async () => vi.advanceTimersByTime(1));
    expect(headline()).toBe('Health check is out of date');
    // A check in the next minute is drawn with its own time.
    await push(bridge, snapshot(6, checkAt(80_001)));
    expect(headline()).toBe('Router is healthy');
    expect(readout('Last checked')).toBe(minute(80_001));
    // The minute is drawn in a line box of its own (the screen's only change at rest).
    expect(screen.getByText(minute(80_001)).closest('time')?.dateTime).toBe(new Date(NOW + 80_001).toISOString());
  });

  it('subscribes before it fetches the first snapshot', async () => {
    const { bridge } = await renderRouter();
    expect(bridge.listenerCount(SNAPSHOT_EVENT)).toBe(1);
    expect(bridge.callsOf('poll_snapshot')).toHaveLength(1);
  });

  it('falls back to the default address without a listen configuration', async () => {
    await renderRouter((bridge) => bridge.answer('router_listen_config', rejectWith('MANAGER_FAILED')));
    expect(readout('Local address')).toBe('127.0.0.1:19099');
  });

  it('turns a healthy router stale 30.001 s after its check, without a new snapshot', async () => {
    const { bridge } = await renderRouter();
    await push(bridge, snapshot(1, { status: { state: 'desktop_owned', owner: 'desktop' }, health: healthAgo(10_000) }));
    expect(headline()).toBe('Router is healthy');
    expect(light()).toBe('green');
    expect(readout('Process status')).toBe('Running');
    expect(readout('Upstream health')).toBe('Healthy');

    await act(async () => vi.advanceTimersByTime(20_000));
    expect(headline()).toBe('Router is healthy');
    await act(async () => vi.advanceTimersByTime(1));
    expect(headline()).toBe('Health check is out of date');
    expect(screen.getByText('Out of date')).toHaveClass('signal');
    expect(light()).toBe('yellow');
    expect(readout('Process status')).toBe('Running');
    expect(readout('Upstream health')).toBe('Result expired');
  });

  it('ignores a snapshot whose revision is not newer', async () => {
    const { bridge } = await renderRouter();
    await push(bridge, snapshot(5, { status: { state: 'desktop_owned', owner: 'desktop' }, health: healthAgo(0) }));
    await push(bridge, snapshot(5, { status: { state: 'absent' } }));
    await push(bridge, snapshot(4, { status: { state: 'absent' } }));
    expect(headline()).toBe('Router is healthy');
  });

  it.each([
    ['an unknown health', { state: 'desktop_owned', owner: 'desktop' }, healthAgo(0, 'unknown'), 'Health check has no result yet', 'Awaiting check'],
    ['an external healthy router', { state: 'external_compatible', owner: 'external' }, healthAgo(0), 'External router is running', 'Healthy'],
    ['an external router with a failed upstream', { state: 'external_compatible', owner: 'external' }, healthAgo(0, 'error'), 'Upstream unavailable', 'Upstream unavailable'],
    ['a degraded router', { state: 'degraded', owner: 'desktop' }, healthAgo(0, 'unknown'), 'Upstream unavailable', 'Awaiting check'],
    ['a stopped router with an old healthy result', { state: 'absent' }, healthAgo(0), 'Router is stopped', 'Unavailable'],
    ['an unknown occupant', { state: 'unknown_occupant' }, undefined, 'Port is occupied', 'Unavailable'],
    ['a stale record', { state: 'stale' }, undefined, 'Router failed to start', 'Unavailable'],
    ['a legacy router', { state: 'legacy_managed', owner: 'desktop' }, undefined, 'A historical desktop router is running', 'Unavailable'],
  ])('shows %s', async (_name, status, health, title, healthText) => {
    const { bridge } = await renderRouter();
    await push(bridge, snapshot(1, { status, ...(health !== undefined && { health }) }));
    expect(headline()).toBe(title);
    expect(readout('Upstream health')).toBe(healthText);
  });

  // A Linux user is told what holds on Linux, in either language.
  it.each([
    ['en', 'It can be force-terminated only once'],
    ['zh-CN', '只有在完整验证该进程的身份之后'],
  ] as const)('in %s words the occupied port for Linux, without Windows', async (language, words) => {
    const { bridge } = await renderRouter(undefined, undefined, language);
    await push(bridge, snapshot(1, { status: { state: 'unknown_occupant' } }));
    const detail = document.querySelector('.instrument__copy p')?.textContent ?? '';
    expect(detail).toContain(words);
    expect(detail).not.toMatch(/Windows|PID/);
  });

  it.each([
    [{ state: 'desktop_owned', owner: 'desktop' }, true, true],
    [{ state: 'legacy_managed', owner: 'desktop' }, true, false],
    [{ state: 'external_compatible', owner: 'external' }, false, true],
    [{ state: 'degraded', owner: 'manager' }, false, true],
    [{ state: 'absent' }, false, false],
  ])('enables Stop and Retry for %o: %s, %s', async (status, stop, retry) => {
    const { bridge } = await renderRouter();
    await push(bridge, snapshot(1, { status, health: healthAgo(0) }));
    expect(button('Stop router')).toHaveProperty('disabled', !stop);
    expect(button('Retry health check')).toHaveProperty('disabled', !retry);
  });

  it('keeps the last status under "(last known)" when it cannot be read, naming code and stage', async () => {
    const { bridge } = await renderRouter();
    await push(bridge, snapshot(1, { status: { state: 'desktop_owned', owner: 'desktop' }, health: healthAgo(0) }));
    await push(bridge, snapshot(2, { status_error: { code: 'MANAGER_FAILED', stage: 'unexpected_exit' } }));
    expect(headline()).toBe('Router status unavailable');
    expect(screen.getByText('Process status (last known)')).toBeInTheDocument();
    expect(screen.getByText('Upstream health (last known)')).toBeInTheDocument();
    const alerts = screen.getAllByRole('alert').map((element) => element.textContent);
    expect(alerts).toContain(
      'Unable to read router status (MANAGER_FAILED / unexpected_exit). Copy the diagnostic snapshot or export the log bundle for the maintainer before considering a restart.',
    );

    await push(bridge, snapshot(3, { status: { state: 'desktop_owned', owner: 'desktop' }, health: healthAgo(0) }));
    expect(headline()).toBe('Router is healthy');
    expect(alert()).toBeNull();
  });

  it('stays on reinstall after a packaged component was found invalid', async () => {
    const { bridge } = await renderRouter();
    await push(bridge, snapshot(1, { status_error: { code: 'SIDECAR_INVALID' } }));
    expect(headline()).toBe('Desktop components are invalid');
    expect(alert()?.textContent).toContain('A required packaged component is missing or invalid.');
    await push(bridge, snapshot(2, { status: { state: 'absent' } }));
    expect(headline()).toBe('Desktop components are invalid');
    expect(button('Start router')).toBeDisabled();
  });

  it('treats a failed first fetch by its code', async () => {
    await renderRouter((bridge) => bridge.answer('poll_snapshot', rejectWith('SIDECAR_MISSING')));
    expect(headline()).toBe('Desktop components are invalid');
  });

  it('sends one start for two quick presses and shows the started router', async () => {
    let revision = 0;
    const { bridge } = await renderRouter((fake) =>
      fake
        .answer('router_start', () => ({ state: 'desktop_owned', owner: 'desktop' }))
        .answer('poll_snapshot', () => {
          revision += 1;
          return revision === 1
            ? snapshot(1, { status: { state: 'absent' } })
            : snapshot(revision, { status: { state: 'desktop_owned', owner: 'desktop' }, health: healthAgo(0) });
        }),
    );
    await press(button('Start router'));
    await press(button('Start router'));
    await flush();
    expect(bridge.callsOf('router_start')).toEqual([{ command: 'router_start', args: { owner: 'desktop' } }]);
    expect(bridge.callsOf('router_cancel_release_observation')).toHaveLength(1);
    expect(headline()).toBe('Router is healthy');
  });

  it('counts a degraded start as started when the router then runs', async () => {
    let revision = 0;
    const { bridge } = await renderRouter((fake) =>
      fake.answer('router_start', rejectWith('ROUTER_DEGRADED')).answer('poll_snapshot', () => {
        revision += 1;
        return snapshot(revision, { status: { state: revision === 1 ? 'absent' : 'degraded', owner: 'desktop' } });
      }),
    );
    await press(button('Start router'));
    await flush();
    expect(bridge.callsOf('router_start')).toHaveLength(1);
    expect(alert()).toBeNull();
    expect(headline()).toBe('Upstream unavailable');
  });

  it('shows a failed start until the router runs', async () => {
    const { bridge } = await renderRouter((fake) => fake.answer('router_start', rejectWith('MANAGER_FAILED')));
    await press(button('Start router'));
    await flush();
    expect(headline()).toBe('Router failed to start');
    expect(alert()?.textContent).toBe('Startup failed. Review the safely filtered logs and retry.');
    await push(bridge, snapshot(9, { status: { state: 'desktop_owned', owner: 'desktop' }, health: healthAgo(0) }));
    expect(alert()).toBeNull();
  });

  it('keeps a started router started when the snapshot read after the start fails', async () => {
    let reads = 0;
    await renderRouter((fake) =>
      fake.answer('router_start', () => ({ state: 'desktop_owned', owner: 'desktop' })).answer('poll_snapshot', () => {
        reads += 1;
        return reads === 1 ? snapshot(0) : Promise.reject({ code: 'MANAGER_FAILED' });
      }),
    );
    await press(button('Start router'));
    await flush();
    expect(reads).toBe(2);
    expect(headline()).not.toBe('Router failed to start');
    expect(alert()).toBeNull();
    expect(button('Stop router')).toBeEnabled();
  });

  it('shows a failed stop until a snapshot reports the router absent', async () => {
    const { bridge } = await renderRouter((fake) =>
      fake
        .answer('poll_snapshot', () => snapshot(1, { status: { state: 'desktop_owned', owner: 'desktop' } }))
        .answer('router_stop', rejectWith('ROUTER_STOP_FAILED')),
    );
    await press(button('Stop router'));
    await flush();
    expect(alert()?.textContent).toBe('Stop failed. No signal was sent to an unverified process.');
    await push(bridge, snapshot(2, { status: { state: 'desktop_owned', owner: 'desktop' } }));
    expect(alert()?.textContent).toBe('Stop failed. No signal was sent to an unverified process.');
    await push(bridge, snapshot(3, { status: { state: 'absent' } }));
    expect(alert()).toBeNull();
  });

  it('reports copy and export outcomes as status or alert', async () => {
    const { bridge } = await renderRouter((fake) =>
      fake
        .answer('diagnostics_snapshot', () => ({ summary: 'state=absent token=abc' }))
        .answer('export_support_bundle', rejectWith('DIALOG_CANCELLED')),
    );
    await press(button('Copy diagnostic snapshot'));
    await flush();
    expect(bridge.callsOf('clipboard_write_text')).toEqual([
      { command: 'clipboard_write_text', args: { text: 'state=absent token=[REDACTED]' } },
    ]);
    expect(screen.getByRole('status')).toHaveTextContent('Diagnostic snapshot copied.');

    await press(button('Export log bundle'));
    await flush();
    expect(screen.getByRole('status')).toHaveTextContent('Export cancelled.');
  });

  // The bundle's outcome under the export's buttons: the path written, or the reason it failed.
  it.each<[language: 'en' | 'zh-CN', answer: () => unknown, role: 'status' | 'alert', text: string]>([
    ['en', () => '/home/u/文档/bundle 1.zip', 'status', 'Log bundle exported to /home/u/文档/bundle 1.zip'],
    ['zh-CN', () => '/home/u/文档/bundle 1.zip', 'status', '日志包已导出到 /home/u/文档/bundle 1.zip'],
    ['en', rejectWith('EXPORT_FAILED', 'cannot write support bundle'), 'alert', 'Unable to export the log bundle (EXPORT_FAILED: cannot write support bundle).'],
    ['zh-CN', rejectWith('INVALID_PATH', 'export destination is empty'), 'alert', '无法导出日志包（INVALID_PATH: export destination is empty）。'],
  ])('in %s, says what the bundle export did under its button', async (language, answer, role, text) => {
    await renderRouter((fake) => fake.answer('export_support_bundle', answer), undefined, language);
    const exporter = button(language === 'en' ? 'Export log bundle' : '导出日志包');
    await press(exporter);
    await flush();
    const said = screen.getByRole(role);
    expect(said).toHaveTextContent(text);
    expect(said.closest('.router-diagnostics')).toContainElement(exporter);
  });

  // The snapshot's own failure and the clipboard's give the same alert, in either language.
  it.each([
    ['en', 'clipboard_write_text', 1, 'Unable to copy the diagnostic snapshot.'],
    ['en', 'diagnostics_snapshot', 0, 'Unable to copy the diagnostic snapshot.'],
    ['zh-CN', 'clipboard_write_text', 1, '无法复制诊断快照。'],
    ['zh-CN', 'diagnostics_snapshot', 0, '无法复制诊断快照。'],
  ] as const)('in %s, a failed %s alerts that the snapshot was not copied', async (language, failing, writes, text) => {
    const { bridge } = await renderRouter(
      (fake) =>
        fake
          .answer('diagnostics_snapshot', () => ({ summary: 'state=absent' }))
          .answer(failing, rejectWith('CLIPBOARD_WRITE_FAILED')),
      undefined,
      language,
    );
    await press(button(language === 'en' ? 'Copy diagnostic snapshot' : '复制诊断快照'));
    await flush();
    expect(bridge.callsOf('clipboard_write_text')).toHaveLength(writes);
    expect(screen.getByRole('alert')).toHaveTextContent(text);
  });

  it('cancels the release observation and drops its subscription when left', async () => {
    const { bridge, view } = await renderRouter();
    view.unmount();
    expect(bridge.listenerCount(SNAPSHOT_EVENT)).toBe(0);
    expect(bridge.callsOf('router_cancel_release_observation')).toHaveLength(1);
  });

  it('goes to the Agents section from the next-step box', async () => {
    const { navigate } = await renderRouter();
    const next = document.querySelector('.router-next') as HTMLElement;
    await press(within(next).getByRole('button', { name: 'Go to Agent configuration' }));
    expect(navigate.agents).toHaveBeenCalledTimes(1);
  });
});

describe('RouterSection failure guidance', () => {
  afterEach(() => {
    window.localStorage.clear();
  });

  const reservedPort = snapshot(1, {
    status: {
      state: 'start_failed',
      listen_addr: '127.0.0.1:19099',
      last_error: 'listen failed listen_refusal=access_denied',
      recent_logs: ['opening listener', 'Authorization: Bearer abc'],
    },
  });

  it('guides a reserved port to the listen override and keeps the raw text redacted', async () => {
    const { bridge, navigate } = await renderRouter((fake) => fake.answer('poll_snapshot', () => reservedPort));
    expect(headline()).toBe('Router failed to start');
    expect(screen.getByRole('heading', { level: 3, name: 'Local port is reserved by Windows' })).toBeInTheDocument();
    // The address is drawn whole, as a piece of its own in the sentence.
    const detail = document.querySelector('.failure-guidance__detail');
    expect(detail).toHaveTextContent(/^Windows refused to listen on 127\.0\.0\.1:19099\./);
    expect(within(detail as HTMLElement).getByText('127.0.0.1:19099')).toHaveClass('address');
    expect(screen.getByRole('heading', { name: 'Use another local port' })).toBeInTheDocument();
    expect(screen.getByText('Authorization: [REDACTED] [REDACTED]')).toBeInTheDocument();

    const input = screen.getByLabelText('Port');
    await press(button('Use this port and restart'));
    expect(screen.getByRole('status')).toHaveTextContent('Enter a port from 1 to 65535.');
    expect(bridge.callsOf('router_set_listen_override')).toHaveLength(0);

    bridge.answer('router_set_listen_override', rejectWith('LISTEN_OVERRIDE_RESTART_BLOCKED'));
    fireEvent.change(input, { target: { value: '09100' } });
    await press(button('Use this port and restart'));
    expect(bridge.callsOf('router_set_listen_override')).toEqual([
      { command: 'router_set_listen_override', args: { port: 9100 } },
    ]);
    expect(screen.getByRole('status')).toHaveTextContent('Restart is blocked, so the listen override was not saved.');
    expect(input).toBeEnabled();

    bridge.answer('router_set_listen_override', () => ({
      listen_addr: '127.0.0.1:19100',
      factory_default: '127.0.0.1:19099',
      overridden: true,
    }));
    await press(button('Use this port and restart'));
    expect(screen.getAllByRole('status')[0]).toHaveTextContent('Saved. Restarting the desktop application…');
    expect(input).toBeDisabled();
    expect(button('Start router')).toBeDisabled();

    await press(button('View runtime logs'));
    expect(navigate.logs).toHaveBeenCalledTimes(1);
  });

  it('offers the reset for an invalid override file whatever the headline', async () => {
    const { bridge } = await renderRouter((fake) =>
      fake
        .answer('router_listen_config', rejectWith('LISTEN_OVERRIDE_INVALID'))
        .answer('router_clear_listen_override', rejectWith('IO_ERROR')),
    );
    expect(headline()).toBe('Router is stopped');
    expect(screen.getByText(/listen override file is corrupt or incompatible/)).toBeInTheDocument();
    await press(button('Reset to 127.0.0.1:19099'));
    expect(bridge.callsOf('router_clear_listen_override')).toHaveLength(1);
    expect(screen.getByRole('status')).toHaveTextContent('Unable to save the listen override.');
  });
});

describe('RouterSection port occupant recovery', () => {
  afterEach(() => {
    window.localStorage.clear();
  });

  const OCCUPIED = snapshot(1, { status: { state: 'unknown_occupant', listen_addr: '127.0.0.1:19111' } });
  const FORCEABLE = {
    pid: 4242,
    verification_mode: 'verified_identity',
    process_name: 'python3',
    executable: '/usr/bin/python3',
    listen_addr: '127.0.0.1:19111',
    recovery: { action: 'force_terminate' },
    confirmation_token: 'tok-1',
    expires_at: '2026-03-01T10:00:30Z',
  };
  const panel = () => document.querySelector('.occupant-panel') as HTMLElement;

  it('terminates a verified occupant after the confirmation and hands the focus to Start', async () => {
    let revision = 1;
    let occupied = true;
    const { bridge } = await renderRouter((fake) =>
      fake
        .answer('poll_snapshot', () =>
          occupied ? OCCUPIED : snapshot(++revision, { status: { state: 'absent' }, release_observation: { state: 'observing' } }),
        )
        .answer('router_inspect_occupant', () => FORCEABLE)
        .answer('router_force_terminate_occupant', () => {
          occupied = false;
          return { termination: 'terminated', port_state: 'released' };
        }),
    );
    expect(headline()).toBe('Port is occupied');
    expect(within(panel()).getByText('python3')).toBeInTheDocument();
    expect(within(panel()).getByText('4242')).toBeInTheDocument();
    await press(within(panel()).getByRole('button', { name: 'Force terminate occupant' }));
    const dialog = screen.getByRole('dialog', { name: 'Confirm force termination' });
    expect(within(dialog).getByText('/usr/bin/python3')).toBeInTheDocument();
    expect(within(dialog).getByRole('button', { name: 'Cancel' })).toHaveFocus();
    await press(within(dialog).getByRole('button', { name: 'Force terminate' }));
    await flush();
    expect(bridge.callsOf('router_force_terminate_occupant')).toEqual([
      { command: 'router_force_terminate_occupant', args: { request: { confirmation_token: 'tok-1' } } },
    ]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(headline()).toBe('Router is stopped');
    expect(screen.getByText('Confirming that the port remains released')).toBeInTheDocument();
    expect(button('Start router')).toHaveFocus();
    expect(bridge.callsOf('router_start')).toHaveLength(0);
  });

  it('shows only the PID of a PID-only record, with its warning in the panel and the dialog', async () => {
    const pidOnly = {
      pid: 77,
      verification_mode: 'windows_pid_only',
      listen_addr: '127.0.0.1:19111',
      recovery: { action: 'force_terminate' },
      confirmation_token: 'tok-2',
      expires_at: '2026-03-01T10:00:30Z',
    };
    await renderRouter((fake) =>
      fake.answer('poll_snapshot', () => OCCUPIED).answer('router_inspect_occupant', () => pidOnly),
    );
    expect(within(panel()).queryByText('Process')).toBeNull();
    expect(within(panel()).getByText(/Windows did not verify this process's identity/)).toBeInTheDocument();
    await press(within(panel()).getByRole('button', { name: 'Force terminate occupant' }));
    const dialog = screen.getByRole('dialog', { name: 'Confirm force termination' });
    expect(within(dialog).queryByText('Complete executable path')).toBeNull();
    expect(dialog).toHaveAccessibleDescription(/Windows did not verify/);
  });

  it('refuses a record that names another listen address', async () => {
    await renderRouter((fake) =>
      fake
        .answer('poll_snapshot', () => OCCUPIED)
        .answer('router_inspect_occupant', () => ({ ...FORCEABLE, listen_addr: '127.0.0.1:19099' })),
    );
    expect(within(panel()).getByRole('alert')).toHaveTextContent(
      'The occupant identity cannot be verified completely, so it cannot be terminated safely.',
    );
    expect(within(panel()).queryByRole('button', { name: 'Force terminate occupant' })).toBeNull();
  });

  it('drops an inspection answer that arrives after the port was freed', async () => {
    let answer!: (value: unknown) => void;
    const { bridge } = await renderRouter((fake) =>
      fake
        .answer('poll_snapshot', () => OCCUPIED)
        .answer('router_inspect_occupant', () => new Promise((done) => (answer = done))),
    );
    expect(within(panel()).getByText('Safely inspecting the occupant...')).toBeInTheDocument();
    await push(bridge, snapshot(2, { status: { state: 'absent' } }));
    await act(async () => answer(FORCEABLE));
    expect(document.querySelector('.occupant-panel')).toBeNull();
    await push(bridge, snapshot(3, { status: { state: 'unknown_occupant' } }));
    expect(bridge.callsOf('router_inspect_occupant')).toHaveLength(2);
  });

  it('shows an expired confirmation as a changed occupant and focuses Retry', async () => {
    const { bridge } = await renderRouter((fake) =>
      fake
        .answer('poll_snapshot', () => OCCUPIED)
        .answer('router_inspect_occupant', () => FORCEABLE)
        .answer('router_force_terminate_occupant', rejectWith('CONFIRMATION_EXPIRED')),
    );
    await press(within(panel()).getByRole('button', { name: 'Force terminate occupant' }));
    await press(screen.getByRole('button', { name: 'Force terminate' }));
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    const blocked = within(panel()).getByRole('alert');
    expect(blocked).toHaveTextContent('The port occupant changed or the confirmation expired.');
    expect(within(blocked).getByRole('button', { name: 'Retry inspection' })).toHaveFocus();
    expect(bridge.callsOf('poll_snapshot')).toHaveLength(1);
  });

  it('inspects a reoccupied port once and tells whether the terminated process survived', async () => {
    let occupied = true;
    const { bridge } = await renderRouter((fake) =>
      fake
        .answer('poll_snapshot', () => (occupied ? OCCUPIED : snapshot(2, { status: { state: 'absent' }, release_observation: { state: 'observing' } })))
        .answer('router_inspect_occupant', () => FORCEABLE)
        .answer('router_force_terminate_occupant', () => {
          occupied = false;
          return { termination: 'terminated', port_state: 'released' };
        }),
    );
    await press(within(panel()).getByRole('button', { name: 'Force terminate occupant' }));
    await press(screen.getByRole('button', { name: 'Force terminate' }));
    await flush();
    const reoccupied = snapshot(5, {
      status: { state: 'unknown_occupant', listen_addr: '127.0.0.1:19111' },
      release_observation: { state: 'reoccupied' },
    });
    await push(bridge, reoccupied);
    await flush();
    expect(bridge.callsOf('router_inspect_occupant')).toHaveLength(2);
    expect(screen.getByText('The termination request did not end the original process')).toBeInTheDocument();
    expect(screen.getByText(/If a supervisor restarted the process/)).toBeInTheDocument();
    await push(bridge, { ...reoccupied, revision: 6 });
    expect(bridge.callsOf('router_inspect_occupant')).toHaveLength(2);
  });

  const managed = {
    pid: 900,
    verification_mode: 'verified_identity',
    process_name: 'relay',
    executable: '/usr/bin/relay',
    listen_addr: '127.0.0.1:19111',
    recovery: { action: 'manual_stop_required', reason: 'service_managed' },
    supervisor: { kind: 'systemd_user', scope: 'user', identifiers: ['a.service', 'b.service', 'c.service'] },
  };

  it('lists the stop command of every service of a supervisor and copies the latest', async () => {
    const { bridge } = await renderRouter((fake) =>
      fake.answer('poll_snapshot', () => OCCUPIED).answer('router_inspect_occupant', () => managed),
    );
    expect(within(panel()).getByText('Stop the identified user service from the same login session.')).toBeInTheDocument();
    const commands = [...panel().querySelectorAll('.occupant-command code')].map((code) => code.textContent);
    expect(commands).toEqual([
      "systemctl --user stop -- 'a.service'",
      "systemctl --user stop -- 'b.service'",
      "systemctl --user stop -- 'c.service'",
    ]);
    const copyButtons = within(panel()).getAllByRole('button', { name: 'Copy command' });
    expect(copyButtons).toHaveLength(3);
    await press(copyButtons[1] as HTMLElement);
    expect(bridge.callsOf('clipboard_write_text')).toEqual([
      { command: 'clipboard_write_text', args: { text: "systemctl --user stop -- 'b.service'" } },
    ]);
    // In the item of the button pressed, right under its row, not below the whole list.
    const copied = within(panel()).getByRole('status');
    expect(copied).toHaveTextContent('Command copied');
    expect(copied.closest('li')).toContainElement(copyButtons[1] as HTMLElement);
    expect(copied.previousElementSibling).toContainElement(copyButtons[1] as HTMLElement);

    await press(copyButtons[2] as HTMLElement);
    expect(within(panel()).getByRole('status').closest('li')).toContainElement(copyButtons[2] as HTMLElement);
    expect(panel().querySelectorAll('.occupant-copy-result')).toHaveLength(1);
  });

  it.each([
    ['en', 'Copy command', 'Unable to copy the command'],
    ['zh-CN', '复制命令', '无法复制命令'],
  ] as const)('in %s, a command the clipboard refused is said so', async (language, copy, failed) => {
    const { bridge } = await renderRouter(
      (fake) =>
        fake
          .answer('poll_snapshot', () => OCCUPIED)
          .answer('router_inspect_occupant', () => managed)
          .answer('clipboard_write_text', rejectWith('CLIPBOARD_WRITE_FAILED')),
      undefined,
      language,
    );
    await press(within(panel()).getAllByRole('button', { name: copy })[0] as HTMLElement);
    expect(bridge.callsOf('clipboard_write_text')).toEqual([
      { command: 'clipboard_write_text', args: { text: "systemctl --user stop -- 'a.service'" } },
    ]);
    const alert = within(panel()).getByRole('alert');
    expect(alert).toHaveTextContent(failed);
    expect(alert.closest('li')).toContainElement(within(panel()).getAllByRole('button', { name: copy })[0] as HTMLElement);
  });
});
