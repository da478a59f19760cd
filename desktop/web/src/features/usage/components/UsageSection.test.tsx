import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { LanguageProvider } from '@/lib/i18n/LanguageProvider';
import { FakeBridge } from '@/testing/fakeBridge';
import { UsageSection } from './UsageSection';

const flush = () => act(async () => undefined);
const press = (element: HTMLElement) => act(async () => void fireEvent.click(element));

function model(i: number) {
  return { model: `m${String(i).padStart(2, '0')}`, requests: i, prompt_tokens: 10 * i, completion_tokens: i, cost: i / 100 };
}

function usage(fields: Record<string, unknown> = {}) {
  return {
    period: '7d',
    summary: { requests: 3, prompt_tokens: 1_000_000, completion_tokens: 500, cost: 0.125 },
    by_model: [model(1), model(2)],
    as_of: '2026-03-01T00:30:00Z',
    ...fields,
  };
}

async function renderUsage(setup: (bridge: FakeBridge) => void = () => undefined) {
  window.localStorage.setItem('lorq-router.language', 'en');
  const bridge = new FakeBridge()
    .answer('get_credential', () => ({ present: true, fingerprint: 'abcd', saved_at: null }))
    .answer('apikey_usage', () => usage());
  setup(bridge);
  const toKeys = vi.fn();
  render(
    <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
      <UsageSection api={bridge.api()} onNavigateToApiKeys={toKeys} />
    </LanguageProvider>,
  );
  await flush();
  return { bridge, toKeys };
}

const block = () => document.querySelector('.apikey-usage:not(.apikey-usage--limits)') as HTMLElement;
const bodyRows = () => [...document.querySelectorAll('.apikey-usage__models tbody tr:not(.apikey-usage__models-filler)')];
const fillers = () => document.querySelectorAll('.apikey-usage__models-filler').length;
const pageState = () => document.querySelector('.apikey-usage__page-state')?.textContent;

describe('UsageSection', () => {
  afterEach(() => {
    window.localStorage.clear();
  });

  it('loads the last 7 days with the totals, the table and the time in Beijing time', async () => {
    const { bridge } = await renderUsage();
    expect(bridge.callsOf('apikey_usage')).toEqual([{ command: 'apikey_usage', args: { request: { period: '7d' } } }]);
    expect(block()).toHaveAttribute('data-state', 'ready');
    expect(screen.getByRole('tab', { name: 'Last 7 days' })).toHaveAttribute('aria-selected', 'true');
    expect(screen.getByText('1,000,500(1.0M)')).toBeInTheDocument();
    expect(screen.getByText('Input 1,000,000(1.0M) · Output 500')).toBeInTheDocument();
    expect(screen.getByText('$0.125')).toBeInTheDocument();
    expect(screen.getByText('As of (Beijing time): Mar 1, 2026, 8:30 AM')).toBeInTheDocument();
    expect(bodyRows().map((row) => row.firstChild?.textContent)).toEqual(['m02', 'm01']);
    expect(fillers()).toBe(8);
  });

  it('names each figure with its column, shown beside it and kept as a table for assistive technology', async () => {
    await renderUsage();
    const table = screen.getByRole('table');
    const columns = within(table)
      .getAllByRole('columnheader')
      .map((header) => header.textContent?.replace(/[↓↑↕]/g, '').trim());
    expect(columns).toEqual(['Model', 'Requests', 'Tokens', 'Cost']);
    const rows = within(table).getAllByRole('row').slice(1);
    const read = rows.map((row) => [
      within(row).getByRole('rowheader').textContent,
      ...within(row)
        .getAllByRole('cell')
        .map((cell, index) => {
          // The label beside the value is for the eye; the column header names it to a reader.
          const label = cell.querySelector('.apikey-usage__cell-label');
          expect(label).toHaveAttribute('aria-hidden', 'true');
          expect(label).toHaveTextContent(columns[index + 1] ?? '');
          return cell.querySelector('.apikey-usage__cell-value')?.textContent;
        }),
    ]);
    expect(read).toEqual([
      ['m02', '2', '22', '$0.02'],
      ['m01', '1', '11', '$0.01'],
    ]);
  });

  it('asks for a key without one, and makes no usage request', async () => {
    const { bridge, toKeys } = await renderUsage((fake) => fake.answer('get_credential', () => ({ present: false })));
    expect(block()).toHaveAttribute('data-state', 'need-key');
    expect(bridge.callsOf('apikey_usage')).toHaveLength(0);
    expect(screen.getByRole('button', { name: 'Refresh usage' })).toBeDisabled();
    await press(screen.getByRole('button', { name: 'Go to API key' }));
    expect(toKeys).toHaveBeenCalledTimes(1);
  });

  it('shows all-zero totals without rows as empty, whatever the cost', async () => {
    await renderUsage((fake) =>
      fake.answer('apikey_usage', () =>
        usage({ summary: { requests: 0, prompt_tokens: 0, completion_tokens: 0, cost: 0.5 }, by_model: [] }),
      ),
    );
    expect(screen.getByText('No usage was recorded for the selected period.')).toBeInTheDocument();
    expect(document.querySelector('.apikey-usage__models')).toBeNull();
  });

  it('pages 23 rows into three pages and keeps the filter over a refresh but not the page', async () => {
    const rows = Array.from({ length: 23 }, (_, i) => model(i + 1));
    const { bridge } = await renderUsage((fake) => fake.answer('apikey_usage', () => usage({ by_model: rows })));
    expect(pageState()).toBe('Page 1 of 3');
    await press(screen.getByRole('button', { name: 'Next page' }));
    await press(screen.getByRole('button', { name: 'Next page' }));
    expect(pageState()).toBe('Page 3 of 3');
    expect(bodyRows()).toHaveLength(3);
    expect(fillers()).toBe(7);
    expect(screen.getByRole('button', { name: 'Next page' })).toBeDisabled();

    await act(async () => void fireEvent.click(screen.getByLabelText('m23')));
    expect(screen.getByText('22 / 23 selected')).toBeInTheDocument();
    await press(screen.getByRole('button', { name: 'Refresh usage' }));
    expect(bridge.callsOf('apikey_usage')).toHaveLength(2);
    expect(screen.getByText('22 / 23 selected')).toBeInTheDocument();
    expect(pageState()).toBe('Page 1 of 3');
  });

  it('shows the empty filter when every model is deselected', async () => {
    await renderUsage();
    await act(async () => void fireEvent.click(screen.getByLabelText('All models')));
    expect(screen.getByText('No usage matches the selected models.')).toBeInTheDocument();
    expect(pageState()).toBe('Page 1 of 1');
    expect(screen.getByRole('button', { name: 'Previous page' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Next page' })).toBeDisabled();
  });

  it('sorts a column descending first and flips it on a second choice', async () => {
    await renderUsage((fake) =>
      fake.answer('apikey_usage', () =>
        usage({ by_model: [{ ...model(1), cost: 9 }, model(2), { ...model(3), cost: 9 }] }),
      ),
    );
    const cost = screen.getByRole('button', { name: /^Cost/ });
    await press(cost);
    expect(bodyRows().map((row) => row.firstChild?.textContent)).toEqual(['m01', 'm03', 'm02']);
    expect(cost.closest('th')).toHaveAttribute('aria-sort', 'descending');
    await press(cost);
    expect(bodyRows().map((row) => row.firstChild?.textContent)).toEqual(['m02', 'm01', 'm03']);
  });

  it('shows the key quota without a limit as unlimited, and an overdrawn one in full', async () => {
    const { bridge } = await renderUsage((fake) =>
      fake.answer('apikey_usage', () => usage({ quota: { used: 12, unit: 'requests' } })),
    );
    const limits = () => document.querySelector('.apikey-usage--limits') as HTMLElement;
    expect(within(limits()).getByText('12 · Unlimited')).toBeInTheDocument();
    expect(within(limits()).queryByRole('progressbar')).toBeNull();

    bridge.answer('apikey_usage', () => usage({ quota: { used: 15, limit: 10, unit: 'usd', resets_at: '2026-03-02T00:00:00Z' } }));
    await press(screen.getByRole('button', { name: 'Refresh usage' }));
    expect(within(limits()).getByText('$15.00 / $10.00 · Remaining $0.00')).toBeInTheDocument();
    expect(within(limits()).getByRole('progressbar')).toHaveAttribute('data-tone', 'danger');
    expect(within(limits()).getByText('100%')).toBeInTheDocument();
  });

  it('keeps the provider limits over answers without them and hides them behind an error', async () => {
    const withLimits = usage({
      quotas: [{ provider: '*', period: 'day', used: 3, limit: 10, unit: 'usd', resets_at: '2026-03-02T00:00:00Z' }],
    });
    const { bridge } = await renderUsage((fake) => fake.answer('apikey_usage', () => withLimits));
    expect(screen.getByText('All providers · Daily')).toBeInTheDocument();
    bridge.answer('apikey_usage', () => usage());
    await press(screen.getByRole('tab', { name: 'Last 30 days' }));
    expect(screen.getByText('All providers · Daily')).toBeInTheDocument();
    bridge.answer('apikey_usage', () => Promise.reject({ code: 'ROUTER_NOT_READY', message: 'x' }));
    await press(screen.getByRole('button', { name: 'Refresh usage' }));
    expect(screen.getByRole('alert')).toHaveTextContent('The local router is not ready, so usage cannot be loaded.');
    expect(screen.queryByText('All providers · Daily')).toBeNull();
  });

  it('disables the periods and refresh while a request runs', async () => {
    let answer!: (value: unknown) => void;
    await renderUsage((fake) => fake.answer('apikey_usage', () => new Promise((done) => (answer = done))));
    expect(block()).toHaveAttribute('data-state', 'loading');
    expect(screen.getByText('Reading usage')).toBeInTheDocument();
    expect(screen.getByRole('tab', { name: 'Today (from 08:00)' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Refreshing...' })).toBeDisabled();
    await act(async () => answer(usage()));
    expect(block()).toHaveAttribute('data-state', 'ready');
  });

  it('shows a failed credential read as a load error and keeps refresh usable', async () => {
    await renderUsage((fake) => fake.answer('get_credential', () => Promise.reject('plain')));
    expect(screen.getByRole('alert')).toHaveTextContent('Usage could not be loaded. Try again.');
    expect(screen.getByRole('button', { name: 'Refresh usage' })).toBeEnabled();
  });
});
