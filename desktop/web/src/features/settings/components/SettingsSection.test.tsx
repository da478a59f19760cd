import { act, fireEvent, render, screen, within } from '@testing-library/react';
import type { UpdateCheckResult } from '@/lib/bridge/types';
import { LanguageProvider } from '@/lib/i18n/LanguageProvider';
import { ThemeProvider } from '@/lib/theme/ThemeProvider';
import { FakeBridge } from '@/testing/fakeBridge';
import { SettingsSection } from './SettingsSection';

const flush = () => act(async () => undefined);
const press = (element: HTMLElement) => act(async () => void fireEvent.click(element));
const reject = (code?: string) => () => Promise.reject(code === undefined ? 'plain text' : { code, message: 'x' });

const PATHS = {
  data_dir: '/home/u/.local/share/com.vornelith.lorq-router',
  log_directory: '/home/u/.local/share/com.vornelith.lorq-router/lorq-router-logs',
  credentials_path: '/x',
  can_prepare_for_uninstall: false,
};

const OFFER: UpdateCheckResult = {
  available: true,
  current_version: '0.6.1',
  update: {
    version: '0.7.0',
    notes: '简体中文\n\n修复。\n\nEnglish\n\nFixes.',
    published_at: '2026-03-01T10:00:00Z',
  },
};

async function renderSettings(
  setup: (bridge: FakeBridge) => void = () => undefined,
  props: { updateResult?: UpdateCheckResult | null; updateCheckError?: string | null; language?: 'en' | 'zh-CN' } = {},
) {
  window.localStorage.setItem('lorq-router.language', props.language ?? 'en');
  const bridge = new FakeBridge()
    .answer('autostart_get', () => ({ enabled: true }))
    .answer('component_versions', () => ({ version: '0.6.1', management_protocol: 4, external_router: null }))
    .answer('desktop_paths', () => PATHS);
  setup(bridge);
  const onCheck = vi.fn();
  render(
    <ThemeProvider>
      <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
        <SettingsSection
          api={bridge.api()}
          updateResult={props.updateResult ?? null}
          checkingForUpdate={false}
          updateCheckError={props.updateCheckError ?? null}
          onCheckForUpdate={onCheck}
        />
      </LanguageProvider>
    </ThemeProvider>,
  );
  await flush();
  return { bridge, onCheck };
}

const statusLine = () => document.querySelector('.settings-status')?.textContent;
const toggle = () => screen.getByRole('switch', { name: 'Launch at login' });

describe('SettingsSection', () => {
  afterEach(() => {
    window.localStorage.clear();
  });

  it('shows the versions and folders it loaded', async () => {
    await renderSettings();
    expect(toggle()).toHaveAttribute('aria-checked', 'true');
    expect(screen.getByText('ON')).toBeInTheDocument();
    expect(screen.getByText('0.6.1')).toBeInTheDocument();
    expect(screen.getByText(PATHS.data_dir)).toBeInTheDocument();
    expect(statusLine()).toBe('');
    expect(document.querySelector('.settings-block--danger')).toBeNull();
  });

  it.each([
    ['a start-up diagnostic', (b: FakeBridge) => b.answer('autostart_get', () => ({ enabled: true, diagnostic: 'x' })), 'true', 'Startup registration did not finish. You can retry the switch here.'],
    ['a failed read', (b: FakeBridge) => b.answer('autostart_get', reject('IO')), 'false', 'Startup registration did not finish. You can retry the switch here.'],
    ['missing paths', (b: FakeBridge) => b.answer('desktop_paths', reject('IO')), 'true', 'Some settings could not be loaded. Try again later.'],
  ])('reports %s', async (_name, setup, checked, text) => {
    await renderSettings(setup);
    expect(toggle()).toHaveAttribute('aria-checked', checked);
    expect(toggle()).toBeEnabled();
    expect(statusLine()).toBe(text);
  });

  it('switches start at login to what the native side verified, and keeps it on failure', async () => {
    const { bridge } = await renderSettings((b) => b.answer('autostart_set', () => false));
    await press(toggle());
    expect(bridge.callsOf('autostart_set')).toEqual([{ command: 'autostart_set', args: { enabled: false } }]);
    expect(toggle()).toHaveAttribute('aria-checked', 'false');
    expect(statusLine()).toBe('Startup setting updated.');
    bridge.answer('autostart_set', reject('AUTOSTART_FAILED'));
    await press(toggle());
    expect(toggle()).toHaveAttribute('aria-checked', 'false');
    expect(statusLine()).toBe('Unable to change current-user startup settings.');
  });

  it('moves through the themes with the keyboard, wrapping around', async () => {
    await renderSettings();
    const group = screen.getByRole('radiogroup', { name: 'Appearance' });
    const option = (name: string) => within(group).getByRole('radio', { name });
    fireEvent.keyDown(option('Warm sand'), { key: 'End' });
    expect(option('Dark')).toHaveAttribute('aria-checked', 'true');
    expect(option('Dark')).toHaveFocus();
    expect(document.documentElement.dataset.theme).toBe('dark');
    fireEvent.keyDown(option('Dark'), { key: 'ArrowRight' });
    expect(option('Warm sand')).toHaveFocus();
    expect(option('Warm sand')).toHaveAttribute('tabindex', '0');
    expect(option('Dark')).toHaveAttribute('tabindex', '-1');
  });

  it('says an update is available without an offer block when the update record is missing', async () => {
    await renderSettings(undefined, { updateResult: { available: true, current_version: '0.6.1', update: null } });
    expect(document.querySelector('.settings-block__update')).toBeNull();
    expect(screen.getByText('Update available', { selector: '.settings-block__status' })).toBeInTheDocument();
  });

  it('shows the failed check only while no update is known', async () => {
    await renderSettings(undefined, { updateCheckError: 'NETWORK_UNAVAILABLE' });
    expect(screen.getByRole('alert')).toHaveTextContent('Unable to check for updates. Try again later.');
  });

  it('says that a build without an update service has no updates, not to try again', async () => {
    await renderSettings(undefined, { updateCheckError: 'UPDATE_NOT_CONFIGURED' });
    expect(screen.queryByRole('alert')).toBeNull();
    const line = screen.getByText('Updates are not available in this build.', { selector: '[role="status"]' });
    expect(line).toBeInTheDocument();
    // Information, drawn as such: not in the colour of a failure or of an offered update.
    expect(line).toHaveClass('settings-block__status--info');
    expect(line).not.toHaveClass('settings-block__status--update');
    expect(screen.queryByText(/Try again later/)).toBeNull();
  });

  it('installs after the confirmation, following the download progress', async () => {
    let install!: () => void;
    const { bridge } = await renderSettings(
      (b) => b.answer('update_install', () => new Promise<null>((done) => (install = () => done(null)))),
      { updateResult: OFFER },
    );
    expect(screen.getByText('Fixes.', { selector: 'p' })).toBeInTheDocument();
    expect(screen.getByText('Published: 2026-03-01')).toBeInTheDocument();
    await press(screen.getByRole('button', { name: 'Install and restart' }));
    const dialog = screen.getByRole('dialog', { name: 'Install update' });
    expect(within(dialog).getByText('Fixes.')).toBeInTheDocument();
    await press(within(dialog).getByRole('button', { name: 'Continue install' }));
    expect(bridge.callsOf('update_install')).toEqual([{ command: 'update_install', args: { version: '0.7.0' } }]);
    expect(screen.getByRole('button', { name: 'Downloading...' })).toBeDisabled();

    await act(async () => bridge.emit('update-download-progress', { downloaded: 512 }));
    expect(screen.getByRole('progressbar')).toHaveClass('is-indeterminate');
    expect(screen.getByText('Downloaded 512 bytes')).toBeInTheDocument();
    await act(async () => bridge.emit('update-download-progress', { downloaded: 2048, total: 1024 }));
    expect(screen.getByText('Downloaded 2048 / 1024 bytes')).toBeInTheDocument();
    expect((screen.getByRole('progressbar').firstChild as HTMLElement).style.width).toBe('100%');

    await act(async () => install());
    expect(screen.getByText('Update installed. Restarting...')).toBeInTheDocument();
    expect(bridge.listenerCount('update-download-progress')).toBe(0);
  });

  it.each([
    ['UPDATE_CHANGED', 'Unable to download or install the update (UPDATE_CHANGED). The current version was not changed; try again.'],
    [undefined, 'Unable to download or install the update (UNKNOWN). The current version was not changed; try again.'],
    ['UPDATE_RESTART_BLOCKED', 'The update was installed. Restart the application manually to finish.'],
  ])('shows an install failure with code %s', async (code, text) => {
    await renderSettings((b) => b.answer('update_install', reject(code)), { updateResult: OFFER });
    await press(screen.getByRole('button', { name: 'Install and restart' }));
    await press(screen.getByRole('button', { name: 'Continue install' }));
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(screen.getByRole('button', { name: 'Install and restart' })).toBeEnabled();
  });

  it('shows the missing-notes text and returns the focus when the confirmation is cancelled', async () => {
    await renderSettings(undefined, { updateResult: { ...OFFER, update: { version: '0.7.0' } } });
    expect(screen.getByText(/This update has no release notes/, { selector: 'p' })).toHaveClass('is-missing');
    const installButton = screen.getByRole('button', { name: 'Install and restart' });
    installButton.focus();
    await press(installButton);
    await press(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(installButton).toHaveFocus();
  });

  it('lists the offered version first in the release history', async () => {
    await renderSettings(undefined, { updateResult: OFFER });
    await press(screen.getByRole('button', { name: 'Release history' }));
    const dialog = screen.getByRole('dialog', { name: 'Release history' });
    const versions = within(within(dialog).getByRole('group', { name: 'Release history' })).getAllByRole('button');
    expect(versions[0]).toHaveTextContent('v0.7.02026-03-01');
    expect(versions[0]).toHaveAttribute('aria-current', 'true');
    expect(within(dialog).getByRole('button', { name: 'Close' })).toHaveFocus();
    await press(versions[1] as HTMLElement);
    expect(versions[1]).toHaveAttribute('aria-current', 'true');
  });

  it.each([
    ['en', 'View releases on GitHub', 'The GitHub releases page could not be opened. Try again later.'],
    ['zh-CN', '在 GitHub 上查看发布', '无法打开 GitHub 发布页，请稍后重试。'],
  ] as const)('in %s, says under the release-page button that the page did not open, until it opens', async (language, label, text) => {
    const { bridge } = await renderSettings((b) => b.answer('open_github_releases', reject('OPEN_FAILED')), { language });
    const button = screen.getByRole('button', { name: label });
    await press(button);
    const alert = screen.getByRole('alert');
    expect(alert).toHaveTextContent(text);
    // Right under the row that holds the button, not in the status line at the end.
    expect(alert.previousElementSibling).toContainElement(button);
    expect(statusLine()).toBe('');

    bridge.answer('open_github_releases', () => null);
    await press(button);
    expect(bridge.callsOf('open_github_releases')).toHaveLength(2);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('prepares for uninstall after its confirmation and says when it failed', async () => {
    const { bridge } = await renderSettings((b) =>
      b.answer('desktop_paths', () => ({ ...PATHS, can_prepare_for_uninstall: true })).answer('prepare_for_uninstall', reject('IO')),
    );
    await press(screen.getByRole('button', { name: 'Prepare and exit' }));
    await press(screen.getByRole('button', { name: 'Continue uninstall' }));
    expect(bridge.callsOf('prepare_for_uninstall')).toHaveLength(1);
    expect(statusLine()).toBe('Unable to prepare for uninstall. Startup settings were not changed.');
  });
});
