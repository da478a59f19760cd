import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { LanguageProvider } from '@/lib/i18n/LanguageProvider';
import { FakeBridge } from '@/testing/fakeBridge';
import { formatAppLogLine } from '../logLines';
import { LogsSection } from './LogsSection';

const flush = () => act(async () => undefined);
const press = (element: HTMLElement) => act(async () => void fireEvent.click(element));
const choose = (label: string, value: string) =>
  act(async () => void fireEvent.change(screen.getByLabelText(label), { target: { value } }));

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => {
    resolve = done;
  });
  return { promise, resolve };
}

const RECORDS = [
  { ts: 't1', level: 'warn', component: 'router', event: 'router.failed', outcome: 'failure' },
  { ts: 't2', level: 'info', component: 'router', event: 'router.started' },
  { ts: 't3', level: 'warn', component: 'updater', event: 'update.failed' },
  { ts: 't4', level: 'warn', component: 'router', event: 'router.slow', detail: { port: '19099', stage: 'probe' } },
];

async function renderLogs(setup: (bridge: FakeBridge) => void = () => undefined, language: 'en' | 'zh-CN' = 'en') {
  window.localStorage.setItem('lorq-router.language', language);
  const bridge = new FakeBridge()
    .answer('router_logs', () => ({ lines: [] }))
    .answer('app_logs', () => ({ records: RECORDS }));
  setup(bridge);
  const view = render(
    <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
      <LogsSection api={bridge.api()} />
    </LanguageProvider>,
  );
  await flush();
  return { bridge, view };
}

const shownLines = () => screen.queryAllByRole('listitem').map((item) => item.textContent);
const foot = () => within(document.querySelector('.logs-foot') as HTMLElement).getByRole('status');

describe('formatAppLogLine', () => {
  it.each([
    [{ ts: 'T', level: 'info', component: 'router', event: 'e', outcome: 'ok' }, 'T info router e ok'],
    [{ ts: 'T', level: 'warn', event: 'e', code: '', stage: 's', detail: { a: '1', b: 'two' } }, 'T warn e s a=1 b=two'],
    [{ event: 'only', duration_ms: 12 }, 'only'],
    [{}, ''],
  ])('%o', (record, line) => {
    expect(formatAppLogLine(record)).toBe(line);
  });
});

describe('LogsSection', () => {
  afterEach(() => {
    window.localStorage.clear();
  });

  it('loads the router tail on entry, with the filters disabled', async () => {
    const { bridge } = await renderLogs();
    expect(bridge.callsOf('router_logs')).toEqual([{ command: 'router_logs', args: { limit: 200 } }]);
    expect(screen.getByRole('heading', { name: 'Most recent 200 lines' })).toBeInTheDocument();
    expect(screen.getByText('No router logs')).toBeInTheDocument();
    expect(screen.getByLabelText('Level')).toBeDisabled();
    expect(screen.getByLabelText('Component')).toBeDisabled();
  });

  it('numbers the redacted router lines', async () => {
    await renderLogs((bridge) => bridge.answer('router_logs', () => ({ lines: ['started', 'password=x'] })));
    expect(shownLines()).toEqual(['001started', '002password=[REDACTED]']);
  });

  it('filters application records by level and component on the page', async () => {
    const { bridge } = await renderLogs();
    await choose('Source', 'app');
    expect(screen.getByLabelText('Level')).toBeEnabled();
    await choose('Level', 'warn');
    await choose('Component', 'router');
    expect(shownLines()).toEqual(['001t1 warn router router.failed failure', '002t4 warn router router.slow port=19099 stage=probe']);
    expect(bridge.callsOf('app_logs').at(-1)).toEqual({ command: 'app_logs', args: { limit: 200 } });
    expect(screen.getByRole('heading', { name: 'Most recent 200 lines' })).toBeInTheDocument();
  });

  it('shows only the latest source whichever answer comes first', async () => {
    const router = deferred<unknown>();
    const { bridge } = await renderLogs((fake) => fake.answer('router_logs', () => router.promise));
    expect(screen.getByText('Reading bounded range...')).toBeInTheDocument();
    await choose('Source', 'app');
    await act(async () => router.resolve({ lines: ['late router line'] }));
    expect(shownLines()).toHaveLength(4);
    expect(bridge.callsOf('router_logs')).toHaveLength(1);
  });

  it('keeps the earlier lines when a refresh fails', async () => {
    const { bridge } = await renderLogs((fake) => fake.answer('router_logs', () => ({ lines: ['kept'] })));
    bridge.answer('router_logs', () => Promise.reject({ code: 'MANAGER_FAILED', message: 'x' }));
    await press(screen.getByRole('button', { name: 'Refresh' }));
    expect(shownLines()).toEqual(['001kept']);
    expect(foot()).toHaveTextContent('Unable to read recent logs.');
  });

  it('copies the local snapshot when the manager cannot answer, and says when both fail', async () => {
    const { bridge } = await renderLogs((fake) =>
      fake
        .answer('diagnostics_collect', () => Promise.reject({ code: 'MANAGER_UNAVAILABLE', message: 'x' }))
        .answer('diagnostics_snapshot', () => ({ summary: 'local api_key=k1' })),
    );
    const copied = () => bridge.callsOf('clipboard_write_text').map((call) => call.args);
    await press(screen.getByRole('button', { name: 'Copy diagnostic summary' }));
    expect(copied()).toEqual([{ text: 'local api_key=[REDACTED]' }]);
    expect(foot()).toHaveTextContent('Local diagnostic snapshot copied.');

    bridge.answer('clipboard_write_text', () => Promise.reject({ code: 'CLIPBOARD_WRITE_FAILED', message: 'x' }));
    bridge.answer('diagnostics_collect', () => ({ summary: 'manager' }));
    await press(screen.getByRole('button', { name: 'Copy diagnostic summary' }));
    // The manager's summary was refused by the clipboard, then the local snapshot too.
    expect(copied().slice(1)).toEqual([{ text: 'manager' }, { text: 'local api_key=[REDACTED]' }]);
    expect(foot()).toHaveTextContent('Unable to copy the diagnostic summary.');
  });

  // What reached the clipboard and what the foot says, by what failed, in either language.
  it.each([
    ['en', [], ['manager'], 'Safely filtered diagnostic summary copied.'],
    ['en', ['diagnostics_collect'], ['local'], 'Local diagnostic snapshot copied.'],
    ['en', ['diagnostics_collect', 'diagnostics_snapshot'], [], 'Unable to copy the diagnostic summary.'],
    ['zh-CN', [], ['manager'], '已复制安全过滤后的诊断摘要。'],
    ['zh-CN', ['diagnostics_collect'], ['local'], '已复制本地诊断快照。'],
    ['zh-CN', ['clipboard_write_text'], ['manager', 'local'], '无法复制诊断摘要。'],
  ] as const)('in %s, with %j failing, writes %j', async (language, failing, writes, said) => {
    const { bridge } = await renderLogs((fake) => {
      fake.answer('diagnostics_collect', () => ({ summary: 'manager' }));
      fake.answer('diagnostics_snapshot', () => ({ summary: 'local' }));
      for (const command of failing) fake.answer(command, () => Promise.reject({ code: 'MANAGER_FAILED', message: 'x' }));
    }, language);
    await press(screen.getByRole('button', { name: language === 'en' ? 'Copy diagnostic summary' : '复制诊断摘要' }));
    expect(bridge.callsOf('clipboard_write_text').map((call) => call.args.text)).toEqual(writes);
    expect(foot()).toHaveTextContent(said);
  });

  it('reports opening the folder and a cancelled export', async () => {
    await renderLogs((fake) =>
      fake
        .answer('open_log_location', () => null)
        .answer('export_support_bundle', () => Promise.reject({ code: 'DIALOG_CANCELLED', message: 'x' })),
    );
    await press(screen.getByRole('button', { name: 'Open log location' }));
    expect(foot()).toHaveTextContent('Log location opened.');
    await press(screen.getByRole('button', { name: 'Export log bundle' }));
    expect(foot()).toHaveTextContent('Export cancelled.');
  });

  it.each<[language: 'en' | 'zh-CN', answer: () => unknown, said: string]>([
    ['en', () => '/home/u/bundle.zip', 'Log bundle exported to /home/u/bundle.zip'],
    ['zh-CN', () => '/home/u/bundle.zip', '日志包已导出到 /home/u/bundle.zip'],
    ['en', () => Promise.reject({ code: 'EXPORT_FAILED', message: 'cannot write support bundle' }), 'Unable to export the log bundle (EXPORT_FAILED: cannot write support bundle).'],
    ['zh-CN', () => Promise.reject({ code: 'EXPORT_FAILED', message: 'cannot open the save dialog' }), '无法导出日志包（EXPORT_FAILED: cannot open the save dialog）。'],
    [
      'zh-CN',
      () =>
        Promise.reject({
          code: 'EXPORT_FAILED',
          message: 'cannot write support bundle',
          details: { path: '/media/u/盘/b.zip', rule: 'file_no_space' },
        }),
      '无法保存 /media/u/盘/b.zip：磁盘空间已满。请释放空间或选择其他磁盘。',
    ],
    [
      'en',
      () =>
        Promise.reject({
          code: 'EXPORT_FAILED',
          message: 'cannot write support bundle',
          details: { path: '/home/u/gone/b.zip', rule: 'file_folder_missing' },
        }),
      'Could not save /home/u/gone/b.zip: its folder no longer exists. Choose another folder.',
    ],
  ])('in %s, says where the exported bundle went or why it failed', async (language, answer, said) => {
    await renderLogs((fake) => fake.answer('export_support_bundle', answer), language);
    await press(screen.getByRole('button', { name: language === 'en' ? 'Export log bundle' : '导出日志包' }));
    expect(foot()).toHaveTextContent(said);
  });
});
