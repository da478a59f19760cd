import { Profiler } from 'react';
import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { LanguageProvider } from '@/lib/i18n/LanguageProvider';
import { FakeBridge } from '@/testing/fakeBridge';
import { IdentityGate } from './IdentityGate';

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((res) => {
    resolve = res;
  });
  return { promise, resolve };
}

// The gate in English over a fake bridge whose identity status each test sets.
function renderGate(bridge: FakeBridge) {
  window.localStorage.setItem('lorq-router.language', 'en');
  return render(
    <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
      <IdentityGate api={bridge.api()} />
    </LanguageProvider>,
  );
}

const flush = () => act(async () => undefined);
const panel = () => screen.queryByRole('dialog', { name: 'GitCode authentication' });
const connectButton = () => screen.queryByRole('button', { name: 'Connect GitCode account' });
const resetButton = () => screen.queryByRole('button', { name: 'Cancel and reset' });

describe('IdentityGate', () => {
  let status: Record<string, unknown>;
  let bridge: FakeBridge;

  beforeEach(() => {
    status = { phase: 'disconnected', error_code: null, revocation_pending: false };
    bridge = new FakeBridge().answer('identity_status', () => status);
  });
  afterEach(() => {
    window.localStorage.clear();
    vi.useRealTimers();
  });

  it('renders again on its 5 s refresh only when the status changed', async () => {
    vi.useFakeTimers();
    window.localStorage.setItem('lorq-router.language', 'en');
    const commits = vi.fn();
    render(
      <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
        <Profiler id="gate" onRender={commits}>
          <IdentityGate api={bridge.api()} />
        </Profiler>
      </LanguageProvider>,
    );
    await flush();
    // React may render once more after a state change before it bails out on equal state.
    await act(async () => vi.advanceTimersByTime(5000));
    const settled = commits.mock.calls.length;
    for (let i = 0; i < 3; i += 1) {
      status = { ...status };
      await act(async () => vi.advanceTimersByTime(5000));
    }
    expect(bridge.callsOf('identity_status').length).toBeGreaterThanOrEqual(5);
    expect(commits).toHaveBeenCalledTimes(settled);
    status = { ...status, phase: 'authorizing' };
    await act(async () => vi.advanceTimersByTime(5000));
    expect(commits.mock.calls.length).toBeGreaterThan(settled);
    expect(screen.getByText('Waiting for browser authorization')).toBeInTheDocument();
  });

  it('shows disconnected with the sign-in button before the first status arrives', () => {
    bridge.answer('identity_status', () => new Promise(() => undefined));
    renderGate(bridge);
    expect(panel()).toBeInTheDocument();
    expect(screen.getByText('Sign-in required')).toHaveClass('signal');
    expect(connectButton()).toBeEnabled();
    expect(resetButton()).toBeNull();
  });

  it.each([
    ['disconnected', 'Sign-in required', true, false],
    ['reauth_required', 'Sign-in required', true, false],
    ['rejected', 'Authorization is no longer accepted; retry or sign in again', true, false],
    ['revocation_pending', 'Signed out locally', true, false],
    ['authorizing', 'Waiting for browser authorization', true, true],
    ['expired', 'Session expired; sign in again', true, true],
    ['something_new', 'Sign-in required', true, false],
  ])('phase %s shows %s', async (phase, label, connect, reset) => {
    status = { phase, error_code: null };
    renderGate(bridge);
    await flush();
    expect(screen.getByText(label)).toHaveClass('signal');
    expect(connectButton() !== null).toBe(connect);
    expect(resetButton() !== null).toBe(reset);
  });

  it.each(['connected', 'renewing'])('hides while %s without an error', async (phase) => {
    status = { phase, error_code: null };
    renderGate(bridge);
    await flush();
    expect(panel()).toBeNull();
  });

  it('shows the mapped error while signed in and hides at the next clean status', async () => {
    vi.useFakeTimers();
    status = { phase: 'connected', error_code: 'IDENTITY_NETWORK_UNAVAILABLE' };
    renderGate(bridge);
    await flush();
    expect(screen.getByRole('alert')).toHaveTextContent('(IDENTITY_NETWORK_UNAVAILABLE)');
    expect(connectButton()).toBeNull();

    status = { phase: 'connected', error_code: null };
    await act(async () => vi.advanceTimersByTime(5000));
    expect(panel()).toBeNull();
  });

  it('shows the general text for an unknown error code', async () => {
    status = { phase: 'disconnected', error_code: 'SOMETHING_ELSE' };
    renderGate(bridge);
    await flush();
    expect(screen.getByRole('alert')).toHaveTextContent(
      'Authentication could not be completed. Retry or sign in again.',
    );
  });

  it('covers a signed-in page after a failed status call until a refresh succeeds', async () => {
    vi.useFakeTimers();
    status = { phase: 'connected', error_code: null };
    renderGate(bridge);
    await flush();
    expect(panel()).toBeNull();

    bridge.answer('identity_status', () => {
      throw { code: 'IDENTITY_BUSY', message: 'certificate operation could not complete' };
    });
    await act(async () => vi.advanceTimersByTime(5000));
    expect(screen.getByRole('alert')).toHaveTextContent('Authentication could not be completed.');
    expect(connectButton()).toBeNull();

    bridge.answer('identity_status', () => status);
    await act(async () => vi.advanceTimersByTime(5000));
    expect(panel()).toBeNull();
  });

  it('polls every 5 seconds and stops when the gate goes', async () => {
    vi.useFakeTimers();
    const view = renderGate(bridge);
    await flush();
    await act(async () => vi.advanceTimersByTime(15000));
    expect(bridge.callsOf('identity_status')).toHaveLength(4);
    view.unmount();
    await act(async () => vi.advanceTimersByTime(20000));
    expect(bridge.callsOf('identity_status')).toHaveLength(4);
  });

  it('stops refreshing while the page is hidden and refreshes at once when it shows again', async () => {
    vi.useFakeTimers();
    let visibility: DocumentVisibilityState = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
    const turn = (next: DocumentVisibilityState) =>
      act(async () => {
        visibility = next;
        document.dispatchEvent(new Event('visibilitychange'));
      });
    renderGate(bridge);
    await flush();
    await act(async () => vi.advanceTimersByTime(5000));
    expect(bridge.callsOf('identity_status')).toHaveLength(2);

    await turn('hidden');
    await act(async () => vi.advanceTimersByTime(60000));
    expect(bridge.callsOf('identity_status')).toHaveLength(2);

    // Signed in meanwhile: the shown page hears it at once, then every 5 s again.
    status = { phase: 'connected', error_code: null, revocation_pending: false, user_id: 'u', device_id: 'd' };
    await turn('visible');
    expect(bridge.callsOf('identity_status')).toHaveLength(3);
    expect(panel()).toBeNull();
    await turn('visible');
    await act(async () => vi.advanceTimersByTime(5000));
    expect(bridge.callsOf('identity_status')).toHaveLength(4);
  });

  it('drops a status answer that an action overtook', async () => {
    const user = userEvent.setup();
    const first = deferred<unknown>();
    bridge.answer('identity_status', () => first.promise);
    bridge.answer('identity_connect', () => ({ verification_uri: 'https://x', short_code: 'QQQQ-3333', browser_opened: true }));
    renderGate(bridge);
    bridge.answer('identity_status', () => new Promise(() => undefined));
    await user.click(connectButton() as HTMLElement);
    await flush();
    await act(async () => first.resolve({ phase: 'connected', error_code: null }));
    expect(panel()).toBeInTheDocument();
    expect(screen.getByText('QQQQ-3333')).toBeInTheDocument();
  });

  it('starts one sign-in for two quick presses and refreshes at once after it', async () => {
    const user = userEvent.setup();
    const answer = deferred<unknown>();
    bridge.answer('identity_connect', () => answer.promise);
    renderGate(bridge);
    await flush();
    const before = bridge.callsOf('identity_status').length;

    await user.click(connectButton() as HTMLElement);
    expect(connectButton()).toBeDisabled();
    expect(panel()).toHaveAttribute('aria-busy', 'true');
    await user.click(connectButton() as HTMLElement);
    expect(bridge.callsOf('identity_connect')).toHaveLength(1);

    status = { phase: 'authorizing', error_code: null };
    await act(async () =>
      answer.resolve({
        verification_uri: 'https://gitcode.example/device',
        short_code: 'ABCD-2345',
        browser_opened: true,
      }),
    );
    expect(bridge.callsOf('identity_status')).toHaveLength(before + 1);
    expect(connectButton()).toBeEnabled();
    expect(screen.getByText('ABCD-2345')).toHaveClass('identity-panel__short-code');
    expect(screen.getByText(/check code ABCD-2345\./)).toBeInTheDocument();
    const uri = screen.getByText('https://gitcode.example/device');
    expect(uri).toHaveAttribute('title', 'https://gitcode.example/device');
    expect(uri.closest('code')).toHaveClass('identity-panel__uri');
  });

  it('keeps the short code while authorizing and drops it with the first other phase', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    bridge.answer('identity_connect', () => ({
      verification_uri: 'https://gitcode.example/device',
      short_code: 'WXYZ-7777',
      browser_opened: true,
    }));
    renderGate(bridge);
    await flush();
    status = { phase: 'authorizing', error_code: null };
    await user.click(connectButton() as HTMLElement);
    await flush();
    await act(async () => vi.advanceTimersByTime(5000));
    expect(screen.getByText('WXYZ-7777')).toBeInTheDocument();

    status = { phase: 'disconnected', error_code: null };
    await act(async () => vi.advanceTimersByTime(5000));
    expect(screen.queryByText('WXYZ-7777')).toBeNull();
  });

  it('cancel and reset forgets the sign-in start', async () => {
    const user = userEvent.setup();
    bridge.answer('identity_connect', () => ({ verification_uri: 'https://x', short_code: 'AAAA-2222', browser_opened: false }));
    status = { phase: 'authorizing', error_code: null };
    renderGate(bridge);
    await flush();
    await user.click(connectButton() as HTMLElement);
    await flush();
    expect(screen.getByText('AAAA-2222')).toBeInTheDocument();

    bridge.answer('identity_disconnect', () => ({ phase: 'revocation_pending' }));
    await user.click(resetButton() as HTMLElement);
    await flush();
    expect(bridge.callsOf('identity_disconnect')).toHaveLength(1);
    expect(screen.queryByText('AAAA-2222')).toBeNull();
  });

  it('shows the failure of a sign-in start', async () => {
    const user = userEvent.setup();
    bridge.answer('identity_connect', () => {
      throw 'Command identity_connect not found';
    });
    renderGate(bridge);
    await flush();
    bridge.answer('identity_status', () => new Promise(() => undefined));
    await user.click(connectButton() as HTMLElement);
    await flush();
    expect(screen.getByRole('alert')).toHaveTextContent('Authentication could not be completed.');
  });

  it('adds the remote sign-out note whatever the phase', async () => {
    status = { phase: 'connected', error_code: 'CERT_SERVICE_UNAVAILABLE', revocation_pending: true };
    renderGate(bridge);
    await flush();
    expect(screen.getByText(/Remote sign-out is not yet confirmed/)).toBeInTheDocument();
  });

  it('ignores Escape and clicks on the backdrop', async () => {
    const user = userEvent.setup();
    renderGate(bridge);
    await flush();
    await user.keyboard('{Escape}');
    await user.click(document.querySelector('.identity-backdrop') as HTMLElement);
    expect(panel()).toBeInTheDocument();
  });

  // The status read after the failed Connect carries no error of its own, as in such a
  // build: the message stays until the user acts again, not only until that read.
  it('says a build without an enrollment service cannot sign in, not to check the network', async () => {
    bridge.answer('identity_connect', () =>
      Promise.reject({ code: 'IDENTITY_NOT_CONFIGURED', message: 'this build has no enrollment service' }),
    );
    renderGate(bridge);
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    const reads = bridge.callsOf('identity_status').length;
    await userEvent.click(connectButton() as HTMLElement);
    await flush();
    expect(bridge.callsOf('identity_status').length).toBeGreaterThan(reads);
    expect(screen.getByRole('alert')).toHaveTextContent(/cannot sign in.*config\/README\.md \(IDENTITY_NOT_CONFIGURED\)/);
    expect(screen.getByRole('alert')).not.toHaveTextContent(/network/);
  });

  it('switches the language on the gate itself', async () => {
    renderGate(bridge);
    await flush();
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Interface language' }), 'zh-CN');
    await flush();
    expect(screen.getByRole('dialog', { name: 'GitCode 身份认证' })).toBeInTheDocument();
    expect(window.localStorage.getItem('lorq-router.language')).toBe('zh-CN');
    expect(screen.getByRole('combobox', { name: '界面语言' })).toHaveValue('zh-CN');
  });
});
