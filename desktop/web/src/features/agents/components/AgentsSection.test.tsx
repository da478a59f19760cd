import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import type { AgentId } from '@/lib/bridge/types';
import { LanguageProvider } from '@/lib/i18n/LanguageProvider';
import type { LeaveGuard } from '@/lib/navigation';
import { agentEntry, agentsNative, previewFor, type AgentsNative } from '@/testing/agentsNative';
import { AgentsSection } from './AgentsSection';

const flush = async () => {
  for (let i = 0; i < 6; i += 1) await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
};
const click = async (element: HTMLElement) => {
  await act(async () => void fireEvent.click(element));
  await flush();
};

// The shell's side of the leave protocol, reduced to what the section sees.
function mount(native: AgentsNative, language: 'en' | 'zh-CN' = 'en') {
  window.localStorage.setItem('lorq-router.language', language);
  const shell = {
    guard: null as LeaveGuard | null,
    verdicts: [] as string[],
    dirty: [] as boolean[],
    apiKeys: 0,
    keepEditing: false,
  };
  render(
    <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
      <AgentsSection
        api={native.bridge.api()}
        onNavigateToApiKeys={() => (shell.apiKeys += 1)}
        onRequestLeave={(confirm) => {
          const verdict = shell.guard?.() ?? 'allow';
          shell.verdicts.push(verdict);
          if (verdict === 'allow' || (verdict === 'confirm' && !shell.keepEditing)) confirm();
        }}
        onDirtyChange={(dirty) => shell.dirty.push(dirty)}
        registerLeaveGuard={(guard) => (shell.guard = guard)}
      />
    </LanguageProvider>,
  );
  return shell;
}

const card = (agent: AgentId) => document.querySelector(`.agent-card[data-agent="${agent}"]`) as HTMLElement;
const action = (agent: AgentId) => document.getElementById(`agent-${agent}-action`) as HTMLButtonElement;

// Opens opencode's editor and presses Import: the button and the notice it left.
async function importInto(native: AgentsNative, language: 'en' | 'zh-CN') {
  mount(native, language);
  await flush();
  await click(action('opencode'));
  const importButton = screen.getByRole('button', { name: language === 'en' ? 'Import canonical config' : '导入规范配置' });
  await click(importButton);
  return { importButton, notice: document.querySelector('.agent-panel__export-notice') };
}

describe('overview', () => {
  it('without a saved API key every card asks for one first, links there and cannot generate', async () => {
    const native = agentsNative();
    native.credentialPresent = false;
    const shell = mount(native);
    await flush();
    for (const agent of ['claude', 'opencode', 'codex'] as const) {
      expect(within(card(agent)).getByText('An API key is needed first.')).toBeInTheDocument();
      expect(action(agent)).toBeDisabled();
    }
    await click(within(card('claude')).getByRole('button', { name: 'Go to API key' }));
    expect(shell.apiKeys).toBe(1);
    expect(native.bridge.callsOf('agent_models')).toHaveLength(0);
  });

  it('with a saved API key the cards offer to generate', async () => {
    const native = agentsNative();
    mount(native);
    await flush();
    expect(screen.queryByText('An API key is needed first.')).toBeNull();
    expect(action('claude')).toBeEnabled();
  });

  it('shows the alert when the manager does not answer, and its button retries', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_detect', () => Promise.reject({ code: 'MANAGER_FAILED' }));
    mount(native);
    await flush();
    expect(screen.getByRole('alert')).toHaveTextContent('Agent detection failed.');
    native.bridge.answer('agent_detect', () => ({
      agents: [native.entries.claude, native.entries.opencode, native.entries.codex],
    }));
    await click(screen.getByRole('button', { name: 'Detect again' }));
    expect(document.querySelectorAll('.agent-card')).toHaveLength(3);
  });

  const notFolder = {
    code: 'CONFIG_INVALID',
    message: 'Agent detection failed',
    details: { path: '/home/u/.local/share/com.vornelith.lorq-router/agent-transactions', rule: 'state_folder_not_folder' },
  };
  it.each([
    [
      'en',
      notFolder,
      'A file stands where the Agent state folder /home/u/.local/share/com.vornelith.lorq-router/agent-transactions belongs. Move it aside (rename or remove it), then retry; VornelithRouter creates the folder again (CONFIG_INVALID).',
    ],
    [
      'zh-CN',
      notFolder,
      'Agent 状态文件夹 /home/u/.local/share/com.vornelith.lorq-router/agent-transactions 的位置上是一个文件，而不是文件夹。请将它移到别处（改名或删除），再重试；VornelithRouter 会重新创建该文件夹（CONFIG_INVALID）。',
    ],
    [
      'en',
      { code: 'CONFIG_INVALID', details: { path: '/d/agent-transactions/agent-operation.lock', rule: 'operation_lock_denied' } },
      'The Agent operation lock /d/agent-transactions/agent-operation.lock cannot be opened: permission denied. Move it aside (rename or remove it), then retry (CONFIG_INVALID).',
    ],
    // Without a folder to name, the manager is what to look at.
    ['en', { code: 'CONFIG_INVALID', message: 'Agent detection failed' }, 'Agent detection failed. Confirm the manager is available and retry.'],
  ] as const)('in %s, a detection that fails names the folder or lock to mend: %j', async (language, refusal, text) => {
    const native = agentsNative();
    native.bridge.answer('agent_detect', () => Promise.reject(refusal));
    mount(native, language);
    await flush();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    if ('details' in refusal) expect(screen.getByRole('alert')).not.toHaveTextContent('manager is available');
    native.bridge.answer('agent_detect', () => ({
      agents: [native.entries.claude, native.entries.opencode, native.entries.codex],
    }));
    await click(screen.getByRole('button', { name: language === 'en' ? 'Detect again' : '重新检测' }));
    expect(document.querySelectorAll('.agent-card')).toHaveLength(3);
  });

  it('says why the cards are out of date when a refresh meets the state folder', async () => {
    const native = agentsNative();
    mount(native);
    await flush();
    native.bridge.answer('agent_detect', () =>
      Promise.reject({ code: 'CONFIG_INVALID', details: { path: '/d/agent-transactions', rule: 'state_folder_link' } }),
    );
    await click(screen.getByRole('button', { name: 'Detect again' }));
    expect(screen.getByRole('note')).toHaveTextContent(
      'Status may be out of date. Detect again. The Agent state folder /d/agent-transactions is a link, but it must be a real folder.',
    );
    expect(document.querySelectorAll('.agent-card')).toHaveLength(3);
  });

  it('keeps the cards marked out of date after a failed refresh and clears the mark on success', async () => {
    const native = agentsNative();
    mount(native);
    await flush();
    native.bridge.answer('agent_detect', () => Promise.reject({ code: 'MANAGER_FAILED' }));
    await click(screen.getByRole('button', { name: 'Detect again' }));
    expect(screen.getByRole('note')).toHaveTextContent('Status may be out of date.');
    expect(document.querySelectorAll('.agent-card')).toHaveLength(3);
    native.bridge.answer('agent_detect', () => ({
      agents: [native.entries.claude, native.entries.opencode, native.entries.codex],
    }));
    await click(screen.getByRole('button', { name: 'Detect again' }));
    expect(screen.queryByRole('note')).toBeNull();
  });

  it('classifies each card and offers cleanup only where it is managed and available', async () => {
    const native = agentsNative();
    native.entries.claude = agentEntry('claude', { invalid: true, recovery: { eligible: false, reasons: [] } });
    native.entries.opencode = agentEntry('opencode', {
      writable: false,
      cleanup: { managed: true, available: false, reason: 'writes_disabled' },
    });
    native.entries.codex = agentEntry('codex', {
      exists: false,
      cleanup: { managed: true, available: true },
    });
    mount(native);
    await flush();
    expect(within(card('claude')).getByText('Automatic rebuild is unavailable for this configuration.')).toBeInTheDocument();
    expect(action('claude')).toBeDisabled();
    expect(action('claude')).toHaveTextContent('Back up and rebuild Claude Code');
    expect(action('opencode')).toBeDisabled();
    expect(within(card('opencode')).getByText(/writes are unavailable/)).toHaveClass('agent-cleanup-diagnostic');
    expect(document.getElementById('agent-opencode-cleanup')).toBeNull();
    expect(action('codex')).toHaveTextContent('Generate Codex configuration');
    expect(document.getElementById('agent-codex-cleanup')).toHaveTextContent('Clean up managed Codex configuration');
    expect(within(card('codex')).getByLabelText('Configure: Ready to create')).toHaveClass('agent-state--create');
  });

  it('shows why a read-only, linked or odd file cannot be configured, and where a link points', async () => {
    const file = (reasons: string[], extra: Record<string, unknown> = {}) => ({
      recovery: { eligible: false, reasons, files: [{ role: 'config', path: '/h/f', format: 'json', exists: true, reasons, ...extra }] },
    });
    const cases = [
      { entry: { writable: false, ...file(['not_writable']) }, text: 'The configuration file is not writable by the current user.', state: 'Not writable' },
      {
        entry: { writable: false, ...file(['linked'], { link_target: '/h/dotfiles/settings.json' }) },
        text: 'A linked file cannot be rebuilt automatically.',
        state: 'Not writable',
        link: 'This path is a link to /h/dotfiles/settings.json. VornelithRouter does not write through links',
        action: 'Show the planned content for Claude Code',
      },
      { entry: { writable: false, invalid: true, ...file(['non_regular']) }, text: 'The configuration path is not a regular file.', state: 'Invalid configuration' },
      { entry: { writable: false, invalid: true, ...file(['oversized']) }, text: 'The configuration file exceeds the supported size limit.', state: 'Invalid configuration' },
    ];
    for (const c of cases) {
      const native = agentsNative();
      native.entries.claude = agentEntry('claude', c.entry);
      mount(native);
      await flush();
      expect(within(card('claude')).getByText(c.text)).toBeInTheDocument();
      expect(within(card('claude')).getByLabelText(`Configure: ${c.state}`)).toBeInTheDocument();
      expect(within(card('claude')).queryByText('Ready to configure')).toBeNull();
      if (c.action !== undefined) {
        expect(action('claude')).toBeEnabled();
        expect(action('claude')).toHaveTextContent(c.action);
      } else {
        expect(action('claude')).toBeDisabled();
      }
      if (c.link !== undefined) expect(within(card('claude')).getByText(new RegExp(c.link))).toBeInTheDocument();
      else expect(card('claude').querySelector('.agent-card__link-note')).toBeNull();
      cleanup();
    }
  });

  // Codex written by us, so that both its panels open from the overview.
  const mountWithCodexManaged = async () => {
    const native = agentsNative();
    native.entries.codex = agentEntry('codex', { configured: true, cleanup: { managed: true, available: true } });
    native.bridge.answer('agent_cleanup_preview', () => ({ revision_token: 'clean-1', agent: 'codex', removed_paths: ['model'] }));
    mount(native);
    await flush();
  };
  const PANELS = [
    ['the configuration panel', 'action'],
    ['the cleanup panel', 'cleanup'],
  ] as const;

  // A panel scrolled far down, as a long preview is: back on the overview the page is at its
  // top, and the focus put on the Agent's button does not scroll it away again.
  it.each(PANELS)('opens at its top when the user comes back from %s', async (_name, button) => {
    await mountWithCodexManaged();
    await click(document.getElementById(`agent-codex-${button}`) as HTMLElement);
    const panel = document.querySelector('section.agent-panel, section.agent-cleanup') as HTMLElement;
    const around = [panel.parentElement as HTMLElement, document.body, document.documentElement];
    for (const node of around) {
      node.scrollTop = 900;
      node.scrollLeft = 12;
    }
    const focus = vi.spyOn(HTMLElement.prototype, 'focus');
    try {
      await click(screen.getAllByRole('button', { name: 'Back to Agent overview' })[0] as HTMLElement);
      expect(document.querySelectorAll('.agent-card')).toHaveLength(3);
      expect(around.map((node) => [node.scrollTop, node.scrollLeft])).toEqual([
        [0, 0],
        [0, 0],
        [0, 0],
      ]);
      expect(document.getElementById(`agent-codex-${button}`)).toHaveFocus();
      expect(focus.mock.calls.at(-1)).toEqual([{ preventScroll: true }]);
    } finally {
      focus.mockRestore();
      document.documentElement.scrollTop = 0;
      document.body.scrollTop = 0;
    }
  });

  // The overview scrolled down to the last card: the panel the card opens starts at its top.
  it.each(PANELS)('opens %s at its top from a scrolled overview', async (_name, button) => {
    await mountWithCodexManaged();
    const overview = document.querySelector('section.agents-workbench') as HTMLElement;
    const around = [overview.parentElement as HTMLElement, document.body, document.documentElement];
    for (const node of around) {
      node.scrollTop = 900;
      node.scrollLeft = 12;
    }
    try {
      await click(document.getElementById(`agent-codex-${button}`) as HTMLElement);
      expect(document.querySelector('section.agent-panel, section.agent-cleanup')).not.toBeNull();
      expect(around.map((node) => [node.scrollTop, node.scrollLeft])).toEqual([
        [0, 0],
        [0, 0],
        [0, 0],
      ]);
    } finally {
      document.documentElement.scrollTop = 0;
      document.body.scrollTop = 0;
    }
  });

  it('says when the manager runs on its temporary stand-in', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_detect', () => ({
      agents: [native.entries.claude, native.entries.opencode, native.entries.codex],
      manager_code: 'AGENT_OPERATION_BUSY',
    }));
    mount(native);
    await flush();
    expect(screen.getByRole('alert')).toHaveTextContent(
      'The normal Agent state folder could not be opened (AGENT_OPERATION_BUSY)',
    );
  });

  it('lists a stuck journal and keeps the files as they are only once confirmed', async () => {
    const native = agentsNative();
    const disabled = { eligible: false, reasons: ['writes_disabled'] };
    let stuck = true;
    native.bridge.answer('agent_detect', () => ({
      agents: (['claude', 'opencode', 'codex'] as const).map((agent) =>
        stuck ? agentEntry(agent, { recovery: disabled }) : native.entries[agent],
      ),
      ...(stuck
        ? {
            stuck_journal: [
              {
                agent: 'claude',
                path: '/home/u/.claude/settings.json',
                operation: 'replace',
                backup_path: '/home/u/.claude/settings.json.bak-1',
              },
            ],
          }
        : {}),
    }));
    native.bridge.answer('agent_recovery_keep', () => {
      stuck = false;
      return { writes_enabled: true };
    });
    mount(native);
    await flush();
    const notice = document.querySelector('.agent-stuck-journal') as HTMLElement;
    expect(notice).toHaveTextContent('Agent writes are disabled because transaction recovery failed');
    expect(notice).toHaveTextContent('Claude Code: meant to replace this file');
    expect(notice).toHaveTextContent('/home/u/.claude/settings.json');
    expect(notice).toHaveTextContent('Backup: /home/u/.claude/settings.json.bak-1');
    // Each card says so too, and offers no write that would fail.
    for (const agent of ['claude', 'opencode', 'codex'] as const) {
      expect(within(card(agent)).getByText('Agent configuration writes are disabled in this environment.')).toBeInTheDocument();
      expect(within(card(agent)).getByText('Agent writes are off for now; the notice above says why.')).toBeInTheDocument();
      expect(action(agent)).toBeDisabled();
    }
    await click(within(notice).getByRole('button', { name: 'Keep the files as they are now and re-enable writes' }));
    await click(within(notice).getByRole('button', { name: 'Cancel' }));
    expect(native.bridge.callsOf('agent_recovery_keep')).toHaveLength(0);
    await click(within(notice).getByRole('button', { name: 'Keep the files as they are now and re-enable writes' }));
    expect(notice).toHaveTextContent('every backup stays where it is');
    await click(within(notice).getByRole('button', { name: 'Keep the files and re-enable writes' }));
    expect(native.bridge.callsOf('agent_recovery_keep')).toHaveLength(1);
    expect(document.querySelector('.agent-stuck-journal')).toBeNull();
    expect(action('claude')).toBeEnabled();
  });

  it('opens an eligible invalid Agent in rebuild mode', async () => {
    const native = agentsNative();
    native.entries.codex = agentEntry('codex', { invalid: true, recovery: { eligible: true, reasons: ['syntax_invalid'] } });
    mount(native);
    await flush();
    expect(within(card('codex')).getByText('The configuration syntax is invalid.')).toBeInTheDocument();
    await click(action('codex'));
    expect(screen.getByRole('heading', { level: 2, name: 'Codex' })).toBeInTheDocument();
    expect(native.bridge.callsOf('agent_models')).toHaveLength(1);
    expect(screen.getAllByRole('alert')[0]).toHaveTextContent('can be backed up and rebuilt');
  });
});

describe('configuration panel', () => {
  async function openCodex(native: AgentsNative) {
    const shell = mount(native);
    await flush();
    await click(action('codex'));
    return shell;
  }

  it('shows an empty opencode draft no error before the user acts, then the hint in words; ticking the only model makes it the default', async () => {
    const native = agentsNative();
    native.existing = { version: 1, opencode: { default_model: '', models: {} } };
    mount(native);
    await flush();
    await click(action('opencode'));
    expect(screen.queryByRole('alert')).toBeNull();
    await click(screen.getByRole('button', { name: 'Generate write preview' }));
    expect(native.bridge.callsOf('agent_preview')).toHaveLength(0);
    expect(screen.getByRole('alert')).toHaveTextContent('Tick at least one model and choose the default model.');
    expect(screen.getByRole('alert')).not.toHaveTextContent('/opencode/');
    const list = screen.getByRole('group', { name: 'Selected OpenCode models' });
    await click(within(list).getByLabelText('gpt-a'));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByLabelText('Default model')).toHaveValue('gpt-a');
  });

  it('with the key deleted after the overview shows the metadata, the code and the way to the API key section', async () => {
    const native = agentsNative();
    const shell = mount(native);
    await flush();
    native.credentialPresent = false;
    await click(action('codex'));
    const rail = document.querySelector('.agent-panel__state') as HTMLElement;
    expect(rail).toHaveTextContent('Operation failed (CREDENTIAL_NOT_FOUND).');
    expect(within(rail).getByText('/home/user/.config/codex/settings.toml')).toBeInTheDocument();
    await click(within(rail).getByRole('button', { name: 'Go to API key' }));
    expect(shell.apiKeys).toBe(1);
    expect(native.bridge.callsOf('agent_models')).toHaveLength(0);
  });

  it.each([
    ['MODEL_AUTH_FAILED', 'Go to API key'],
    ['MODEL_DISCOVERY_FAILED', 'Retry'],
  ])('a discovery failure %s offers %s', async (code, label) => {
    const native = agentsNative();
    native.bridge.answer('agent_models', () => Promise.reject({ code }));
    await openCodex(native);
    const rail = document.querySelector('.agent-panel__state') as HTMLElement;
    expect(within(rail).getByRole('button', { name: label })).toBeInTheDocument();
  });

  const saved = '/home/u/导出/VornelithRouter-model-config.json';
  const saveCases: ReadonlyArray<
    [language: 'en' | 'zh-CN', name: string, answer: () => unknown, shown: { role: 'status' | 'alert'; text: string } | null]
  > = [
    ['en', 'a save', () => saved, { role: 'status', text: `Canonical config exported to ${saved}` }],
    ['zh-CN', 'a save', () => saved, { role: 'status', text: `规范配置已导出到 ${saved}` }],
    ['en', 'a dismissed dialog', () => Promise.reject({ code: 'DIALOG_CANCELLED' }), null],
    [
      'en',
      'a failed write',
      () => Promise.reject({ code: 'EXPORT_FAILED', message: 'cannot write the exported file' }),
      { role: 'alert', text: 'Export failed (EXPORT_FAILED: cannot write the exported file).' },
    ],
    [
      'zh-CN',
      'a dialog that could not open',
      () => Promise.reject({ code: 'EXPORT_FAILED', message: 'cannot open the save dialog' }),
      { role: 'alert', text: '导出失败（EXPORT_FAILED: cannot open the save dialog）。' },
    ],
    ['en', 'a failure without a message', () => Promise.reject({ code: 'INVALID_PATH' }), { role: 'alert', text: 'Export failed (INVALID_PATH).' }],
  ];
  it.each(saveCases)('in %s, Export hands the text to the native save dialog; %s', async (language, _name, answer, shown) => {
    const native = agentsNative();
    native.existing = { version: 1, opencode: { default_model: 'gpt-a', models: { 'gpt-a': {} } } };
    native.bridge.answer('agent_model_config_export', () => '{"opencode":{"default_model":"gpt-a"},"version":1}');
    native.bridge.answer('agent_model_config_save', answer);
    mount(native, language);
    await flush();
    await click(action('opencode'));
    const exportButton = screen.getByRole('button', { name: language === 'en' ? 'Export canonical config' : '导出规范配置' });
    await click(exportButton);
    expect(native.bridge.callsOf('agent_model_config_save').map((call) => call.args)).toEqual([
      { content: '{"opencode":{"default_model":"gpt-a"},"version":1}' },
    ]);
    const notice = document.querySelector('.agent-panel__export-notice');
    if (shown === null) {
      expect(screen.queryByRole('alert')).toBeNull();
      expect(notice).toBeNull();
      return;
    }
    expect(notice).toHaveAttribute('role', shown.role);
    expect(notice).toHaveTextContent(shown.text);
    // Right under the row of the button pressed, and said once: the rail says nothing of it.
    expect(notice?.previousElementSibling).toContainElement(exportButton);
    expect(document.querySelector('.agent-panel__rail .agent-panel__notice')).toBeNull();
  });

  // The file comes from the native open dialog; the page never shows a file input. The
  // source is named inside a sentence: no capital in its middle.
  it.each([
    ['en', 'Import canonical config', 'OpenCode initialized from imported configuration'],
    ['zh-CN', '导入规范配置', 'OpenCode 初始化来源：已导入配置'],
  ] as const)('in %s, Import takes the file the native dialog chose into the draft', async (language, label, source) => {
    const native = agentsNative();
    native.existing = { version: 1, opencode: { default_model: 'gpt-a', models: { 'gpt-a': {} } } };
    native.bridge.answer('agent_model_config_open', () => ({ name: 'mine.json', content: '{"version":1}' }));
    native.bridge.answer('agent_model_config_import', () => ({ version: 1, opencode: { default_model: 'gpt-b', models: { 'gpt-b': {} } } }));
    mount(native, language);
    await flush();
    await click(action('opencode'));
    expect(document.querySelector('input[type="file"]')).toBeNull();
    await click(screen.getByRole('button', { name: label }));
    expect(native.bridge.callsOf('agent_model_config_open').map((call) => call.args)).toEqual([{}]);
    expect(native.bridge.callsOf('agent_model_config_import').map((call) => call.args)).toEqual([
      { content: '{"version":1}', agents: ['opencode'], flowId: 'flow-1' },
    ]);
    expect(screen.getByRole('note').textContent).toBe(source);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('changes nothing when the import dialog is dismissed', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_model_config_open', () => Promise.reject({ code: 'DIALOG_CANCELLED', message: 'import cancelled' }));
    mount(native);
    await flush();
    await click(action('opencode'));
    const panel = document.querySelector('section.agent-panel') as HTMLElement;
    const before = panel.innerHTML;
    await click(screen.getByRole('button', { name: 'Import canonical config' }));
    expect(native.bridge.callsOf('agent_model_config_open')).toHaveLength(1);
    expect(native.bridge.callsOf('agent_model_config_import')).toHaveLength(0);
    expect(panel.innerHTML).toBe(before);
  });

  const json = () => ({ name: 'a.json', content: '{}' });
  it.each([
    [
      'en',
      'a file that is not JSON',
      () => ({ name: 'notes.txt', content: '{}' }),
      null,
      'Import failed (IMPORT_INVALID): choose a canonical config .json file of at most 2 MiB that holds OpenCode settings alone.',
    ],
    ['zh-CN', 'a file that is not JSON', () => ({ name: 'notes.txt', content: '{}' }), null, '导入失败（IMPORT_INVALID）：请选择不超过 2 MiB、只含 OpenCode 设置的 .json 规范配置文件。'],
    [
      'en',
      'a FIFO',
      () =>
        Promise.reject({
          code: 'INVALID_PATH',
          message: 'the chosen file is not a regular file',
          details: { path: '/home/u/pipe.json', rule: 'file_not_regular' },
        }),
      null,
      'Import failed: /home/u/pipe.json is not a regular file (it is a folder, a FIFO or a device). Choose a regular file.',
    ],
    [
      'zh-CN',
      'a link',
      () =>
        Promise.reject({
          code: 'INVALID_PATH',
          message: 'the chosen file is a link',
          details: { path: '/home/u/链接.json', rule: 'file_link' },
        }),
      null,
      '导入失败：/home/u/链接.json 是一个链接，不会通过链接读取。请直接选择它指向的文件。',
    ],
    [
      'zh-CN',
      'a file it may not read',
      () =>
        Promise.reject({
          code: 'OPEN_FAILED',
          message: 'cannot read the chosen file',
          details: { path: '/srv/a.json', rule: 'file_no_permission' },
        }),
      null,
      '导入失败：无法读取 /srv/a.json：你没有读取该文件的权限。',
    ],
    [
      'en',
      'a model the catalog lacks',
      json,
      {
        code: 'MODEL_CONFIG_INVALID',
        message: 'Agent model configuration is invalid',
        details: { path: '/opencode/models', rule: 'catalog_model' },
        params: { model: 'gpt-retired' },
      },
      'Import failed: The model gpt-retired (/opencode/models) is not in the model catalog of your API key.',
    ],
    [
      'zh-CN',
      'a file that is not JSON inside',
      json,
      {
        code: 'MODEL_CONFIG_INVALID',
        message: 'Agent model configuration is invalid',
        details: { path: '/', rule: 'json' },
        params: { line: '3', column: '14' },
      },
      '导入失败：该文件不是可读取的模型配置：读取在第 3 行第 14 列处停止。',
    ],
    [
      'zh-CN',
      "another Agent's file",
      json,
      { code: 'MODEL_CONFIG_INVALID', message: 'Agent model configuration is invalid', details: { path: '/', rule: 'agent_scope' } },
      '导入失败（IMPORT_INVALID）：请选择不超过 2 MiB、只含 OpenCode 设置的 .json 规范配置文件。',
    ],
    [
      'en',
      'a rule the page has no words for',
      json,
      { code: 'MODEL_CONFIG_INVALID', message: 'Agent model configuration is invalid', details: { path: '/x', rule: 'later_rule' } },
      'Import failed (MODEL_CONFIG_INVALID: Agent model configuration is invalid (/x: later_rule)).',
    ],
    ['en', 'a refusal without a message', json, { code: 'IMPORT_FAILED' }, 'Import failed (IMPORT_FAILED).'],
  ] as const)('in %s, a failed import of %s is said under the Import button', async (language, _name, opened, refusal, text) => {
    const native = agentsNative();
    native.bridge.answer('agent_model_config_open', opened);
    native.bridge.answer('agent_model_config_import', () => Promise.reject(refusal));
    const { importButton, notice } = await importInto(native, language);
    expect(notice).toHaveAttribute('role', 'alert');
    expect(notice).toHaveTextContent(text);
    expect(notice?.previousElementSibling).toContainElement(importButton);
    expect(document.querySelector('.agent-panel__rail .agent-panel__notice')).toBeNull();
  });

  it.each([
    ['en', 'Canonical config imported from my model config.json into the draft; no file changes until you preview and write it.'],
    ['zh-CN', '已从 my model config.json 导入规范配置，作为草稿载入编辑器；在生成预览并写入之前，不会更改任何文件。'],
  ] as const)('in %s, a successful import names its file under the Import button until the draft changes', async (language, text) => {
    const native = agentsNative();
    native.bridge.answer('agent_model_config_open', () => ({ name: 'my model config.json', content: '{}' }));
    native.bridge.answer('agent_model_config_import', () => ({ version: 1, opencode: { default_model: 'gpt-b', models: { 'gpt-b': {} } } }));
    const { importButton, notice } = await importInto(native, language);
    expect(notice).toHaveAttribute('role', 'status');
    expect(notice).toHaveTextContent(text);
    expect(notice?.previousElementSibling).toContainElement(importButton);
    expect(document.querySelector('.agent-panel__rail .agent-panel__notice')).toBeNull();
    // The imported draft is the one shown.
    expect(screen.getByLabelText(language === 'en' ? 'Default model' : '默认模型')).toHaveValue('gpt-b');

    await act(async () => void fireEvent.click(screen.getByRole('checkbox', { name: 'gpt-a' })));
    await flush();
    expect(document.querySelector('.agent-panel__export-notice')).toBeNull();
  });

  it('says under the blocked card\'s buttons where its export went', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_model_config_export', () => '{"codex":{"model":"gpt-b"},"version":1}');
    native.bridge.answer('agent_model_config_save', () => saved);
    await openCodex(native);
    await act(async () => void fireEvent.change(screen.getByLabelText('Active model'), { target: { value: 'gpt-b' } }));
    native.entries.codex = agentEntry('codex', { invalid: true, recovery: { eligible: true, reasons: ['syntax_invalid'] } });
    await click(screen.getByRole('button', { name: 'Detect again' }));
    const blocked = document.querySelector('.agent-panel[data-phase="blocked-dirty"] .agent-panel__state') as HTMLElement;
    const exportButton = within(blocked).getByRole('button', { name: 'Export canonical config' });
    await click(exportButton);
    const notice = within(blocked).getByRole('status');
    expect(notice).toHaveTextContent(`Canonical config exported to ${saved}`);
    expect(notice.previousElementSibling).toContainElement(exportButton);
  });

  it('tells a busy Agent lock apart from a failure of the files', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_preview', () => Promise.reject({ code: 'AGENT_OPERATION_BUSY' }));
    await openCodex(native);
    await click(screen.getByRole('button', { name: 'Generate write preview' }));
    const notice = document.querySelector('.agent-panel__notice') as HTMLElement;
    expect(notice).toHaveTextContent('Another Agent operation is in progress.');
    expect(notice).not.toHaveTextContent('Operation failed');
  });

  it('names an Agent file past the engine bound when a preview meets it', async () => {
    const native = agentsNative();
    const auth = '/home/u/.codex/auth.json';
    native.bridge.answer('agent_preview', () =>
      Promise.reject({
        code: 'CONFIG_INVALID',
        message: `Codex ${auth} nests objects and lists deeper than 127 levels, the most the engine reads`,
        details: { path: auth, rule: 'file_too_deep' },
      }),
    );
    await openCodex(native);
    await click(screen.getByRole('button', { name: 'Generate write preview' }));
    expect(document.querySelector('.agent-panel__notice')).toHaveTextContent(
      `${auth} nests deeper than this application reads (127 levels of objects and lists in JSON, 128 of keys, arrays and tables in TOML). It was left as it is; flatten it, then try again.`,
    );
  });

  it('names the state folder when the panel cannot detect, and when a preview meets it', async () => {
    const native = agentsNative();
    mount(native);
    await flush();
    const link = { code: 'WRITE_FAILED', details: { path: '/d/agent-transactions', rule: 'state_folder_link' } };
    native.bridge.answer('agent_detect', () => Promise.reject({ ...link, code: 'CONFIG_INVALID' }));
    await click(action('codex'));
    const said = 'The Agent state folder /d/agent-transactions is a link, but it must be a real folder.';
    expect(document.querySelector('.agent-panel[data-phase="readonly"] .agent-panel__state')).toHaveTextContent(said);
    native.bridge.answer('agent_detect', () => ({
      agents: [native.entries.claude, native.entries.opencode, native.entries.codex],
    }));
    await click(screen.getByRole('button', { name: 'Retry' }));
    native.bridge.answer('agent_preview', () => Promise.reject(link));
    await click(screen.getByRole('button', { name: 'Generate write preview' }));
    expect(document.querySelector('.agent-panel__notice')).toHaveTextContent(`${said} Move the link aside`);
    expect(document.querySelector('.agent-panel__notice')).toHaveTextContent('(WRITE_FAILED)');
  });

  it('names the runtime folder and what is wrong with it when a write cannot lock the files', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_preview', () => previewFor('codex', { version: 1, codex: { model: 'gpt-b' } }));
    native.bridge.answer('agent_write', () =>
      Promise.reject({
        code: 'WRITE_FAILED',
        message: 'Agent configuration write failed: runtime folder /run/user/1000 (XDG_RUNTIME_DIR) is open to other users (mode 0755)',
        details: { path: '/run/user/1000', rule: 'runtime_dir_open' },
      }),
    );
    await openCodex(native);
    await act(async () => void fireEvent.change(screen.getByLabelText('Active model'), { target: { value: 'gpt-b' } }));
    await click(screen.getByRole('button', { name: 'Generate write preview' }));
    await click(screen.getByRole('button', { name: 'Write selected Agents' }));
    const notice = document.querySelector('.agent-panel__notice') as HTMLElement;
    expect(notice).toHaveTextContent(
      'The runtime folder /run/user/1000 (XDG_RUNTIME_DIR) is open to other users; it must be mode 0700 (WRITE_FAILED).',
    );
  });

  it('previews, writes and reports the rewrite to the overview; the step rail follows', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_preview', () => previewFor('codex', { version: 1, codex: { model: 'gpt-b' } }));
    native.bridge.answer('agent_write', () => ({
      transaction_id: 'tx-1',
      agents: [{ agent: 'codex', success: true, changed: ['/c'], backups: ['/c.bak'] }],
    }));
    const shell = await openCodex(native);
    expect(document.querySelector('.agent-phase-rail .is-current')).toHaveTextContent('Configure');
    await act(async () => void fireEvent.change(screen.getByLabelText('Active model'), { target: { value: 'gpt-b' } }));
    expect(screen.getByText('Unsaved changes')).toBeInTheDocument();
    expect(shell.guard?.()).toBe('confirm');
    await click(screen.getByRole('button', { name: 'Generate write preview' }));
    expect(document.querySelector('.agent-phase-rail .is-current')).toHaveTextContent('Preview');
    expect(native.bridge.callsOf('agent_preview')[0]?.args.request).toMatchObject({ model_config: { version: 1, codex: { model: 'gpt-b' } } });
    native.entries.codex = agentEntry('codex', { configured: true });
    await click(screen.getByRole('button', { name: 'Write selected Agents' }));
    expect(screen.getByRole('status', { name: '' }) ?? null).toBeTruthy();
    expect(screen.getByText('Configuration was written successfully.')).toBeInTheDocument();
    expect(document.querySelector('.agent-phase-rail .is-current')).toHaveTextContent('Result');
    expect(shell.guard?.()).toBe('allow');
    await click(screen.getByRole('button', { name: 'Dismiss result and continue editing' }));
    expect(document.querySelector('.agent-phase-rail .is-current')).toHaveTextContent('Configure');
    expect(document.querySelector('.agent-panel__editor')).toHaveFocus();
    await click(screen.getAllByRole('button', { name: 'Back to Agent overview' })[0] as HTMLElement);
    expect(within(card('codex')).getByText('Configured')).toBeInTheDocument();
    expect(action('codex')).toHaveFocus();
  });

  it('asks before leaving unsaved edits and blocks while a write runs', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_preview', () => previewFor('codex', { version: 1, codex: { model: 'gpt-b' } }));
    let finish: (value: unknown) => void = () => {};
    native.bridge.answer('agent_write', () => new Promise((resolve) => (finish = resolve)));
    const shell = await openCodex(native);
    expect(shell.dirty.at(-1)).toBe(true);
    await act(async () => void fireEvent.change(screen.getByLabelText('Active model'), { target: { value: 'gpt-b' } }));
    shell.keepEditing = true;
    await click(screen.getAllByRole('button', { name: 'Back to Agent overview' })[0] as HTMLElement);
    expect(shell.verdicts).toEqual(['confirm']);
    expect(screen.getByRole('heading', { level: 2, name: 'Codex' })).toBeInTheDocument();
    await click(screen.getByRole('button', { name: 'Generate write preview' }));
    await click(screen.getByRole('button', { name: 'Write selected Agents' }));
    expect(document.querySelector('.agent-panel')).toHaveAttribute('data-busy', 'true');
    await click(screen.getAllByRole('button', { name: 'Back to Agent overview' })[0] as HTMLElement);
    expect(shell.verdicts).toEqual(['confirm', 'block']);
    finish({ transaction_id: 't', agents: [{ agent: 'codex', success: true }] });
    await flush();
    shell.keepEditing = false;
    await click(screen.getAllByRole('button', { name: 'Back to Agent overview' })[0] as HTMLElement);
    expect(shell.verdicts.at(-1)).toBe('allow');
    expect(shell.guard).toBeNull();
    expect(shell.dirty.at(-1)).toBe(false);
  });

  it('moves the focus to the preview heading on a narrow window', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_preview', () => previewFor('codex', { version: 1, codex: { model: 'gpt-a' } }));
    vi.stubGlobal('matchMedia', (query: string) => ({ matches: query === '(max-width: 900px)' }));
    try {
      await openCodex(native);
      await click(screen.getByRole('button', { name: 'Generate write preview' }));
      expect(screen.getByRole('heading', { level: 3, name: 'Review change scope' })).toHaveFocus();
    } finally {
      vi.unstubAllGlobals();
    }
  });

  // Claude Code's settings kept as a link, and what a write would put there.
  function linkedClaude(native: AgentsNative) {
    native.existing = { version: 1, claude: { primary: { model: 'claude-x' } } };
    const linked = { role: 'config', path: '/home/u/.claude/settings.json', format: 'json', exists: true, reasons: ['linked'] };
    native.entries.claude = agentEntry('claude', {
      writable: false,
      recovery: { eligible: false, reasons: ['linked'], files: [{ ...linked, link_target: '/home/u/dotfiles/settings.json' }] },
    });
    native.bridge.answer('agent_render', (args) => ({
      model_config: (args.request as { model_config: unknown }).model_config,
      fragments: [
        {
          agent: 'claude',
          role: 'config',
          path: '/home/u/.claude/settings.json',
          format: 'json',
          content: '{"env":{"ANTHROPIC_AUTH_TOKEN":"<redacted-api-key>","ANTHROPIC_MODEL":"claude-x"}}',
        },
      ],
    }));
  }
  const MASKED = '{"env":{"ANTHROPIC_AUTH_TOKEN":"[REDACTED]","ANTHROPIC_MODEL":"claude-x"}}';

  it('shows a linked file its planned content, masked and with the link named, and never previews or writes', async () => {
    const native = agentsNative();
    linkedClaude(native);
    mount(native);
    await flush();
    await click(action('claude'));
    await click(screen.getByRole('button', { name: 'Show the planned content' }));
    expect(native.bridge.callsOf('agent_render')).toHaveLength(1);
    expect(native.bridge.callsOf('agent_preview')).toHaveLength(0);
    const shown = document.querySelector('.agent-planned-content') as HTMLElement;
    expect(screen.getByRole('heading', { level: 3, name: 'Planned content (not written)' })).toBeInTheDocument();
    const [link, merge, key] = within(shown).getAllByRole('note');
    expect(link).toHaveTextContent('This path is a link to /home/u/dotfiles/settings.json. VornelithRouter does not write through links');
    // Only our members are shown: the page says they are merged by hand beside the user's own,
    // with the user's key where the mask stands.
    expect(merge).toHaveTextContent(
      'These are only the members VornelithRouter adds; the settings already in your file are not shown. Merge these members into your file by hand and keep your own settings',
    );
    expect(merge?.nextElementSibling).toBe(key);
    expect(key?.nextElementSibling).toHaveClass('fragment-card');
    // Masked again by the page as every shown fragment is; the copy is the text shown.
    expect(within(shown).getByText(/"ANTHROPIC_AUTH_TOKEN":"\[REDACTED\]"/)).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Write selected Agents' })).toBeNull();
    await click(within(shown).getByRole('button', { name: 'Copy' }));
    expect(native.bridge.callsOf('clipboard_write_text')).toEqual([
      { command: 'clipboard_write_text', args: { text: MASKED } },
    ]);
    expect(within(shown).getByRole('button', { name: 'Copied' })).toBeInTheDocument();
    await click(screen.getByRole('button', { name: 'Back to configuration' }));
    expect(screen.getByRole('button', { name: 'Show the planned content' })).toBeEnabled();
    expect(native.bridge.callsOf('agent_write')).toHaveLength(0);
  });

  it.each([
    ['en', 'Show the planned content', 'The API key shows as "[REDACTED]": fill in your API key in its place when you merge these members.'],
    ['zh-CN', '显示计划内容', 'API key 显示为 "[REDACTED]"：手动合并时，请在该处填入您的 API key。'],
  ] as const)('in %s, says to fill in the API key where the planned content shows it masked, and only there', async (language, show, fill) => {
    const native = agentsNative();
    linkedClaude(native);
    mount(native, language);
    await flush();
    await click(action('claude'));
    await click(screen.getByRole('button', { name: show }));
    const keyNote = () => document.querySelector('.agent-planned-content__key');
    expect(keyNote()?.textContent).toBe(fill);
    expect(within(document.querySelector('.fragment-card') as HTMLElement).getByText(/\[REDACTED\]/)).toBeInTheDocument();

    // A fragment without the key (Codex's config.toml has none) needs nothing filled in.
    native.bridge.answer('agent_render', (args) => ({
      model_config: (args.request as { model_config: unknown }).model_config,
      fragments: [{ agent: 'claude', role: 'config', path: '/home/u/.claude/settings.json', format: 'json', content: '{"env":{"ANTHROPIC_MODEL":"claude-x"}}' }],
    }));
    await click(screen.getByRole('button', { name: language === 'en' ? 'Back to configuration' : '返回配置' }));
    await click(screen.getByRole('button', { name: show }));
    expect(document.querySelector('.fragment-card')).toBeInTheDocument();
    expect(keyNote()).toBeNull();
  });

  // Nothing can be edited or written there: leaving it, by its buttons or to another section,
  // asks nothing; back in the editor, the same draft asks again.
  it('leaves the planned content of a linked file without asking, and asks again from the editor', async () => {
    const native = agentsNative();
    native.models = ['claude-x', 'claude-y'];
    linkedClaude(native);
    const shell = mount(native);
    shell.keepEditing = true;
    await flush();
    await click(action('claude'));
    await act(async () => void fireEvent.change(screen.getByLabelText('Primary model'), { target: { value: 'claude-y' } }));
    expect(shell.guard?.()).toBe('confirm');
    await click(screen.getByRole('button', { name: 'Show the planned content' }));
    expect(document.querySelector('.agent-planned-content')).toBeInTheDocument();
    expect(shell.guard?.()).toBe('allow');

    await click(screen.getByRole('button', { name: 'Back to configuration' }));
    expect(shell.guard?.()).toBe('confirm');
    await click(screen.getByRole('button', { name: 'Show the planned content' }));
    await click(within(document.querySelector('.agent-planned-content') as HTMLElement).getByRole('button', { name: 'Cancel and return to detection' }));
    expect(shell.verdicts).toEqual(['allow']);
    expect(document.querySelector('.agent-panel')).toBeNull();
    expect(action('claude')).toHaveFocus();
  });

  // The clipboard's refusal, or the shell's plain text for a message it could not read (the
  // copied text held a lone surrogate): either is the copy's failure.
  const clipboardRefused = { code: 'CLIPBOARD_WRITE_FAILED', message: 'x' };
  const messageRefused = 'invalid invoke message: not valid JSON at /args/text: lone leading surrogate in hex escape at line 1 column 62';
  it.each([
    ['en', 'the clipboard', clipboardRefused, 'Show the planned content', 'Copy', 'Copied', 'Could not copy to the clipboard; select the content and copy it by hand.', 'Merge these members into your file by hand'],
    ['zh-CN', 'the clipboard', clipboardRefused, '显示计划内容', '复制', '已复制', '无法复制到剪贴板；请手动选择并复制内容。', '请手动把这些成员合并到您的文件里，并保留您自己的设置'],
    ['en', 'the bridge', messageRefused, 'Show the planned content', 'Copy', 'Copied', 'Could not copy to the clipboard; select the content and copy it by hand.', 'Merge these members into your file by hand'],
  ] as const)('in %s, a copy of the planned content refused by %s is said, and a copy after it clears that', async (language, _by, refusal, show, copy, copied, failed, merge) => {
    const native = agentsNative();
    linkedClaude(native);
    native.bridge.answer('clipboard_write_text', () => Promise.reject(refusal));
    mount(native, language);
    await flush();
    await click(action('claude'));
    await click(screen.getByRole('button', { name: show }));
    const shown = document.querySelector('.agent-planned-content') as HTMLElement;
    expect(within(shown).getAllByRole('note')[1]).toHaveTextContent(merge);
    await click(within(shown).getByRole('button', { name: copy }));
    expect(within(shown).getByRole('alert')).toHaveTextContent(failed);
    native.bridge.answer('clipboard_write_text', () => null);
    await click(within(shown).getByRole('button', { name: copy }));
    expect(within(shown).queryByRole('alert')).toBeNull();
    expect(within(shown).getByRole('button', { name: copied })).toBeInTheDocument();
    expect(native.bridge.callsOf('clipboard_write_text').map((call) => call.args)).toEqual([{ text: MASKED }, { text: MASKED }]);
  });

  it('lets an untouched draft go at once', async () => {
    const native = agentsNative();
    const shell = await openCodex(native);
    expect(shell.guard?.()).toBe('allow');
  });
});

describe('cleanup panel', () => {
  const cleanupPreview = (fields = {}) => ({
    revision_token: 'clean-1',
    agent: 'codex',
    files: [{ agent: 'codex', mode: 'merge', path: '/c', operation: 'replace', backup_required: true, backup_pattern: '/c.bak-*' }],
    removed_paths: ['model_providers.vornelith'],
    managed_config_drift: false,
    ...fields,
  });

  async function openCleanup(native: AgentsNative, language: 'en' | 'zh-CN' = 'en') {
    native.entries.codex = agentEntry('codex', { configured: true, cleanup: { managed: true, available: true } });
    const shell = mount(native, language);
    await flush();
    await click(document.getElementById('agent-codex-cleanup') as HTMLElement);
    return shell;
  }

  it.each([
    ['another Agent', { agent: 'claude' }],
    ['a blank revision token', { revision_token: '  ' }],
  ])('refuses a preview for %s with INVALID_RESPONSE and offers another preview', async (_name, fields) => {
    const native = agentsNative();
    native.bridge.answer('agent_cleanup_preview', () => cleanupPreview(fields));
    await openCleanup(native);
    expect(screen.getByRole('alert')).toHaveTextContent('Cleanup failed (INVALID_RESPONSE).');
    await click(screen.getByRole('button', { name: 'Retry preview' }));
    expect(native.bridge.callsOf('agent_cleanup_preview')).toHaveLength(2);
  });

  it.each([
    [
      'en',
      'The Agent operation lock /d/agent-transactions/agent-operation.lock belongs to another user. Move it aside (rename or remove it), then retry (MODEL_STATE_INVALID).',
    ],
    ['zh-CN', 'Agent 操作锁文件 /d/agent-transactions/agent-operation.lock 属于其他用户。请将它移到别处（改名或删除），再重试（MODEL_STATE_INVALID）。'],
  ] as const)('in %s, a preview stopped by the state folder names it', async (language, text) => {
    const native = agentsNative();
    native.bridge.answer('agent_cleanup_preview', () =>
      Promise.reject({
        code: 'MODEL_STATE_INVALID',
        message: 'Agent model state is invalid',
        details: { path: '/d/agent-transactions/agent-operation.lock', rule: 'operation_lock_not_owned' },
      }),
    );
    await openCleanup(native, language);
    expect(screen.getByRole('alert')).toHaveTextContent(text);
  });

  it.each([
    [
      'en',
      '/home/u/.codex/config.toml is larger than 16777216 bytes (16 MiB), the most this application reads. It was left as it is; make it smaller, then try again.',
    ],
    ['zh-CN', '/home/u/.codex/config.toml 超过 16777216 字节（16 MiB），这是本应用读取的上限。此文件保持原样未被改动；请将它缩小后再试。'],
  ] as const)('in %s, a preview stopped by a file past the size bound names it and the bound', async (language, text) => {
    const native = agentsNative();
    native.bridge.answer('agent_cleanup_preview', () =>
      Promise.reject({
        code: 'CONFIG_INVALID',
        message: 'Codex /home/u/.codex/config.toml is larger than 16777216 bytes, the most the engine reads',
        details: { path: '/home/u/.codex/config.toml', rule: 'file_too_large' },
      }),
    );
    await openCleanup(native, language);
    expect(screen.getByRole('alert')).toHaveTextContent(text);
  });

  it('lists the settings given back their earlier value', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_cleanup_preview', () => cleanupPreview({ restored_paths: ['model'] }));
    await openCleanup(native);
    expect(screen.getByRole('heading', { name: 'Managed settings restored to the values you last gave them' })).toBeInTheDocument();
    expect(document.querySelector('.cleanup-restored-paths')).toHaveTextContent('model');
  });

  it.each([
    {
      language: 'en' as const,
      write: 'Back up and clean up',
      heading: 'Managed settings kept as yours',
      why: 'You changed these after our last write, so cleanup leaves them as they are. Every setting that still holds what we wrote is removed, the API key included.',
    },
    {
      language: 'zh-CN' as const,
      write: '备份并清理',
      heading: '保留为您的托管设置',
      why: '上次写入之后您修改了这些设置，清理不会改动它们。其余仍是上次写入所写值的设置都会移除，包括其中的 API key。',
    },
  ])('says in $language which settings the user changed stay theirs, in the preview and the result', async (c) => {
    const native = agentsNative();
    const kept = ['auth.OPENAI_API_KEY', 'auth.auth_mode'];
    native.bridge.answer('agent_cleanup_preview', () => cleanupPreview({ kept_paths: kept, managed_config_drift: true }));
    native.bridge.answer('agent_cleanup_write', () => ({ transaction_id: 'c', agents: [{ agent: 'codex', success: true, changed: ['/c'] }] }));
    await openCleanup(native, c.language);
    const listed = () => [...document.querySelectorAll('.cleanup-kept-paths li')].map((item) => item.textContent);
    expect(screen.getByRole('heading', { name: c.heading })).toBeInTheDocument();
    expect(document.querySelector('.cleanup-kept')).toHaveTextContent(c.why);
    expect(listed()).toEqual(kept);

    await click(screen.getByRole('checkbox'));
    await click(screen.getByRole('button', { name: c.write }));
    const result = document.querySelector('.cleanup-results') as HTMLElement;
    expect(result.querySelector('.cleanup-kept')).toHaveTextContent(c.why);
    expect(listed()).toEqual(kept);
  });

  it("shows on a file's card what the cleanup puts back there", async () => {
    const native = agentsNative();
    const note = 'restores the ChatGPT login that was in place before';
    native.bridge.answer('agent_cleanup_preview', () =>
      cleanupPreview({
        files: [{ path: '/home/u/.codex/auth.json', role: 'auth', operation: 'replace', backup_required: true, warning: note }],
      }),
    );
    await openCleanup(native);
    expect(document.querySelector('.effect-card__warning')).toHaveTextContent(note);
  });

  // ---- the engine's warnings, by their codes, in the page's language ----

  const settings = '/home/u/.claude/settings.json';
  const lostBackup = {
    code: 'origin_unreadable',
    params: { members: 'env.ANTHROPIC_AUTH_TOKEN, env.ANTHROPIC_BASE_URL', backup: `${settings}.bak-<timestamp>-<random>` },
  };
  const keyMayStay = { code: 'key_may_stay', params: {} };
  const english = 'the English text the engine gives beside its codes';
  const warnedPreview = (file: Record<string, unknown>) =>
    cleanupPreview({ files: [{ path: settings, role: 'config', operation: 'replace', warning: english, ...file }] });
  const warningLines = () => [...document.querySelectorAll('.effect-card__warning')].map((line) => line.textContent);

  it.each([
    {
      language: 'en' as const,
      lines: [
        `Warning: The values env.ANTHROPIC_AUTH_TOKEN, env.ANTHROPIC_BASE_URL had before our write, if any, cannot be given back: no backup ${settings}.bak-<timestamp>-<random> holds the file as it was then (it was deleted or changed). Cleanup takes out what we wrote there and puts nothing back.`,
        'Warning: A setting kept as yours may still hold the API key we wrote, so the file stays owner-only (0600).',
      ],
    },
    {
      language: 'zh-CN' as const,
      lines: [
        `警告： env.ANTHROPIC_AUTH_TOKEN, env.ANTHROPIC_BASE_URL 在本应用写入之前的值（如有）无法还回：已没有备份 ${settings}.bak-<timestamp>-<random> 保存当时的文件（备份已被删除或改动）。清理只移除本应用写入的内容，不放回任何值。`,
        '警告： 保留为您的某项设置可能仍含本应用写入的 API key，因此此文件保持仅本人可读写（0600）。',
      ],
    },
  ])("words each of a file's warnings in $language, naming the members and the backup", async (c) => {
    const native = agentsNative();
    native.bridge.answer('agent_cleanup_preview', () => warnedPreview({ warnings: [lostBackup, keyMayStay] }));
    await openCleanup(native, c.language);
    expect(warningLines()).toEqual(c.lines);
  });

  it.each([
    ['a code the page has no words for', [lostBackup, { code: 'later_code', params: {} }]],
    ['a parameter that is no text', [{ code: 'origin_unreadable', params: { members: 1, backup: 'b' } }]],
    ['no code', [{ params: {} }]],
  ])('shows the engine English text whole for %s', async (_name, warnings) => {
    const native = agentsNative();
    native.bridge.answer('agent_cleanup_preview', () => warnedPreview({ warnings }));
    await openCleanup(native, 'zh-CN');
    expect(warningLines()).toEqual([`警告： ${english}`]);
  });

  it('shows a file the cleanup leaves as it is, with what it cannot give back', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_cleanup_preview', () =>
      warnedPreview({ operation: 'preserve', backup_required: false, warnings: [lostBackup] }),
    );
    await openCleanup(native);
    const card = [...document.querySelectorAll('.effect-card')].find((one) => one.textContent?.includes(settings));
    expect(card).toBeDefined();
    expect(card?.querySelector('.effect-card__warning')).toHaveTextContent('cannot be given back');
    expect(card?.querySelector('.backup-path')).toBeNull();
  });

  it.each([
    {
      language: 'en' as const,
      text: `${settings} holds a setting we wrote more than once, and not every copy is as our last write left it. Keep the one you want, then clean up again.`,
    },
    {
      language: 'zh-CN' as const,
      text: `${settings} 中有一项本应用写入的设置出现了不止一次，且并非每一处都保持上次写入时的样子。请只保留您想要的那一项，然后再次清理。`,
    },
  ])('says in $language which file holds a setting of ours twice when the preview is refused', async (c) => {
    const native = agentsNative();
    native.bridge.answer('agent_cleanup_preview', () =>
      Promise.reject({
        code: 'CONFIG_INVALID',
        message: 'Claude Code settings.json holds env more than once',
        details: { path: settings, rule: 'member_repeated' },
      }),
    );
    await openCleanup(native, c.language);
    expect(screen.getByRole('alert')).toHaveTextContent(c.text);
  });

  // Codex's two files, both made by our write and holding only what it wrote.
  const oursAlone = 'our write created this file and it holds only what we wrote: it is deleted and no backup of it is kept';
  const oursAlonePreview = () =>
    cleanupPreview({
      files: ['/home/u/.codex/config.toml', '/home/u/.codex/auth.json'].map((path) => ({
        path,
        role: path.endsWith('auth.json') ? 'auth' : 'config',
        operation: 'delete',
        backup_required: false,
        backup_sensitive: false,
        warning: oursAlone,
        warnings: [{ code: 'ours_alone_no_backup', params: {} }],
      })),
    });

  it.each([
    {
      language: 'en' as const,
      write: 'Back up and clean up',
      line: 'No backup is kept: our write created this file and it holds only what we wrote, so it is deleted without leaving a copy.',
      note: 'Cleanup is complete and left no backup of the Agent files.',
      removed: 'Removed without a backup: /home/u/.codex/config.toml. Our write created this file and it held only what we wrote.',
    },
    {
      language: 'zh-CN' as const,
      write: '备份并清理',
      line: '不保留备份：此文件由本应用的写入创建，且只包含写入的内容，删除后不留副本。',
      note: '清理事务已完成，未留下 Agent 文件的备份。',
      removed: '已删除且未保留备份：/home/u/.codex/config.toml。此文件由本应用的写入创建，且只包含写入的内容。',
    },
  ])('says in $language why a file our write made keeps no backup, and the result names none', async (c) => {
    const native = agentsNative();
    native.bridge.answer('agent_cleanup_preview', oursAlonePreview);
    native.bridge.answer('agent_cleanup_write', () => ({
      transaction_id: 'c',
      agents: [{ agent: 'codex', success: true, changed: ['/home/u/.codex/config.toml', '/home/u/.codex/auth.json'] }],
    }));
    await openCleanup(native, c.language);
    const cards = [...document.querySelectorAll('.preview-files .effect-card')].filter((card) =>
      card.textContent?.includes('/home/u/.codex/'),
    );
    expect(cards).toHaveLength(2);
    for (const one of cards) {
      expect(one.querySelector('.effect-card__no-backup')).toHaveTextContent(c.line);
      expect(one.querySelector('.backup-path')).toBeNull();
      expect(one.querySelector('.effect-card__sensitive')).toBeNull();
      expect(one.querySelector('.effect-card__warning')).toBeNull();
    }

    // No backup of an earlier write stays: the page does not say one does.
    expect(document.querySelector('.cleanup-retention-notes')?.textContent ?? '').not.toMatch(/earlier writes|此前写入/);
    await click(screen.getByRole('button', { name: c.write }));
    const banner = document.querySelector('.result-banner') as HTMLElement;
    expect(banner).toHaveTextContent(c.note);
    expect(banner.textContent ?? '').not.toMatch(/earlier writes|此前写入/);
    const lines = [...banner.querySelectorAll('.cleanup-deleted-without-backup')].map((line) => line.textContent);
    expect(lines).toHaveLength(2);
    expect(lines[0]).toBe(c.removed);
    expect(document.querySelector('.cleanup-results .backup-path')).toBeNull();
  });

  // Whether backups of earlier writes stay is said only where the engine says a file has some.
  const earlierKept = {
    code: 'earlier_backups_kept',
    params: { backup: '/c.bak-<timestamp>-<random>' },
  };
  it.each([
    {
      language: 'en' as const,
      earlier: true,
      write: 'Back up and clean up',
      retained:
        'Backups of earlier writes and the new backups planned above remain in place; cleanup does not delete them. Some Agent backups may contain credentials or old keys.',
      note: 'Cleanup is complete. The backups it leaves are listed below; backups of earlier writes remain in place.',
    },
    {
      language: 'en' as const,
      earlier: false,
      write: 'Back up and clean up',
      retained:
        'The new backups planned above remain in place; cleanup does not delete them. Some Agent backups may contain credentials or old keys.',
      note: 'Cleanup is complete. The backups it leaves are listed below.',
    },
    {
      language: 'zh-CN' as const,
      earlier: true,
      write: '备份并清理',
      retained: '此前写入产生的备份和上方计划的新备份都会保留，清理不会删除它们。部分 Agent 备份可能含凭据或旧密钥。',
      note: '清理事务已完成。本次清理留下的备份见下方列表；此前写入产生的备份仍会保留。',
    },
    {
      language: 'zh-CN' as const,
      earlier: false,
      write: '备份并清理',
      retained: '上方计划的新备份会保留，清理不会删除它们。部分 Agent 备份可能含凭据或旧密钥。',
      note: '清理事务已完成。本次清理留下的备份见下方列表。',
    },
  ])('names in $language its result the backups that remain, earlier ones only where some stay ($earlier)', async (c) => {
    const native = agentsNative();
    const files = [
      {
        agent: 'codex',
        mode: 'merge',
        path: '/c',
        operation: 'replace',
        backup_required: true,
        backup_pattern: '/c.bak-*',
        warnings: c.earlier ? [earlierKept] : [],
      },
    ];
    native.bridge.answer('agent_cleanup_preview', () => cleanupPreview({ files }));
    native.bridge.answer('agent_cleanup_write', () => ({
      transaction_id: 'c',
      agents: [{ agent: 'codex', success: true, changed: ['/c'], backups: ['/c.bak-1'] }],
    }));
    await openCleanup(native, c.language);
    expect(document.querySelector('.cleanup-retention-notes')).toHaveTextContent(c.retained);
    await click(screen.getByRole('button', { name: c.write }));
    expect(document.querySelector('.result-banner')).toHaveTextContent(c.note);
    if (!c.earlier) expect(document.querySelector('.result-banner')?.textContent ?? '').not.toMatch(/earlier writes|此前写入/);
    expect(document.querySelector('.cleanup-deleted-without-backup')).toBeNull();
    expect([...document.querySelectorAll('.cleanup-results .backup-path')].map((code) => code.textContent)).toEqual([
      '/c.bak-1',
    ]);
  });

  // The box says which backups go and which stay, as the file cards do, and the result names
  // the ones deleted.
  it.each([
    {
      language: 'en' as const,
      write: 'Back up and clean up',
      deleted: 'These backups hold nothing of yours and are deleted with the cleanup: /c.bak-1, /c.bak-2.',
      others:
        'The other backups of earlier writes (/c.bak-<timestamp>-<random>) and the new backups planned above remain in place; cleanup does not delete them. Some Agent backups may contain credentials or old keys.',
      result: 'These backups held nothing of yours and were deleted with the cleanup: /c.bak-1, /c.bak-2, /c.bak-3.',
    },
    {
      language: 'zh-CN' as const,
      write: '备份并清理',
      deleted: '这些备份不含您的任何内容，会随清理一并删除：/c.bak-1, /c.bak-2。',
      others:
        '此前写入产生的其他备份（/c.bak-<timestamp>-<random>）和上方计划的新备份都会保留，清理不会删除它们。部分 Agent 备份可能含凭据或旧密钥。',
      result: '这些备份不含您的任何内容，已随清理删除：/c.bak-1, /c.bak-2, /c.bak-3。',
    },
  ])('says in $language which backups of earlier writes go and which stay', async (c) => {
    const native = agentsNative();
    const files = [
      {
        agent: 'codex',
        mode: 'merge',
        path: '/c',
        operation: 'replace',
        backup_required: true,
        backup_pattern: '/c.bak-*',
        warnings: [{ code: 'backups_ours_alone', params: { backups: '/c.bak-1, /c.bak-2' } }, earlierKept],
      },
    ];
    native.bridge.answer('agent_cleanup_preview', () => cleanupPreview({ files }));
    native.bridge.answer('agent_cleanup_write', () => ({
      transaction_id: 'c',
      agents: [
        {
          agent: 'codex',
          success: true,
          changed: ['/c'],
          backups: ['/c.bak-4'],
          deleted_backups: ['/c.bak-1', '/c.bak-2', '/c.bak-3'],
        },
      ],
    }));
    await openCleanup(native, c.language);
    const notes = document.querySelector('.cleanup-retention-notes') as HTMLElement;
    expect(notes.querySelector('.cleanup-backups-deleted')).toHaveTextContent(c.deleted);
    expect(notes).toHaveTextContent(c.others);
    // Never that every backup of earlier writes stays while some go.
    expect(notes.textContent ?? '').not.toMatch(/^Backups of earlier writes|此前写入产生的备份和/m);
    expect([...notes.querySelectorAll('li')].some((li) => /^(Backups of earlier writes|此前写入产生的备份和)/.test(li.textContent ?? ''))).toBe(false);
    await click(screen.getByRole('button', { name: c.write }));
    expect(document.querySelector('.result-banner .cleanup-deleted-backups')).toHaveTextContent(c.result);
  });

  it('shows no restore list when nothing is given back', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_cleanup_preview', () => cleanupPreview());
    await openCleanup(native);
    expect(screen.getByRole('heading', { name: 'Managed settings to remove' })).toBeInTheDocument();
    expect(document.querySelector('.cleanup-restored-paths')).toBeNull();
    expect(document.querySelector('.cleanup-kept')).toBeNull();
  });

  it('needs the drift approval and sends it', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_cleanup_preview', () => cleanupPreview({ managed_config_drift: true }));
    native.bridge.answer('agent_cleanup_write', () => ({ transaction_id: 'c', agents: [{ agent: 'codex', success: true, changed: ['/c'] }] }));
    await openCleanup(native);
    const write = screen.getByRole('button', { name: 'Back up and clean up' });
    expect(write).toBeDisabled();
    await click(screen.getByLabelText('Approve cleanup of drifted managed namespaces'));
    await click(write);
    expect(native.bridge.callsOf('agent_cleanup_write')[0]?.args).toEqual({
      request: { agent: 'codex', revision_token: 'clean-1', approve_managed_overwrite: true },
    });
    expect(screen.getByRole('heading', { name: 'Cleanup complete' })).toHaveFocus();
  });

  it('retries the same revision after OPERATION_IN_PROGRESS', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_cleanup_preview', () => cleanupPreview());
    native.bridge.answer('agent_cleanup_write', () => Promise.reject({ code: 'OPERATION_IN_PROGRESS' }));
    await openCleanup(native);
    await click(screen.getByRole('button', { name: 'Back up and clean up' }));
    expect(screen.getByRole('alert')).toHaveTextContent('Cleanup failed (OPERATION_IN_PROGRESS).');
    await click(screen.getByRole('button', { name: 'Retry cleanup' }));
    const writes = native.bridge.callsOf('agent_cleanup_write').map((call) => call.args);
    expect(writes).toHaveLength(2);
    expect(writes[1]).toEqual(writes[0]);
  });

  it('names the runtime folder when a cleanup cannot lock the files', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_cleanup_preview', () => cleanupPreview());
    native.bridge.answer('agent_cleanup_write', () =>
      Promise.reject({ code: 'WRITE_FAILED', message: 'm', details: { path: '/run/user/1000', rule: 'runtime_lock_link' } }),
    );
    await openCleanup(native);
    await click(screen.getByRole('button', { name: 'Back up and clean up' }));
    expect(screen.getByRole('alert')).toHaveTextContent(
      'The lock file lorq-router-agent-files.lock in the runtime folder /run/user/1000 (XDG_RUNTIME_DIR) is a link; remove it (WRITE_FAILED).',
    );
  });

  it('asks for a new preview after MANAGER_FAILED and offers no write', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_cleanup_preview', () => cleanupPreview());
    native.bridge.answer('agent_cleanup_write', () => Promise.reject({ code: 'MANAGER_FAILED' }));
    await openCleanup(native);
    await click(screen.getByRole('button', { name: 'Back up and clean up' }));
    expect(screen.getByRole('alert')).toHaveTextContent('Its outcome is unknown');
    expect(screen.queryByRole('button', { name: 'Back up and clean up' })).toBeNull();
    await click(screen.getByRole('button', { name: 'Re-preview cleanup' }));
    expect(native.bridge.callsOf('agent_cleanup_preview')).toHaveLength(2);
  });

  it('cannot be left while its preview loads', async () => {
    const native = agentsNative();
    let release = () => {};
    native.bridge.answer('agent_cleanup_preview', () => new Promise((resolve) => (release = () => resolve(cleanupPreview()))));
    const shell = await openCleanup(native);
    expect(screen.getByRole('heading', { name: 'Generating cleanup preview...' })).toHaveFocus();
    expect(screen.getByRole('button', { name: 'Back to Agent overview' })).toBeDisabled();
    expect(shell.guard?.()).toBe('block');
    release();
    await flush();
    expect(shell.guard?.()).toBe('allow');
    await click(screen.getByRole('button', { name: 'Back to Agent overview' }));
    expect(document.getElementById('agent-codex-cleanup')).toHaveFocus();
  });

  it('finishes once, detects again and puts the focus on the cleanup button', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_cleanup_preview', () => cleanupPreview());
    native.bridge.answer('agent_cleanup_write', () => ({ transaction_id: 'c', agents: [{ agent: 'codex', success: true }] }));
    await openCleanup(native);
    await click(screen.getByRole('button', { name: 'Back up and clean up' }));
    const finish = screen.getByRole('button', { name: 'Finish and return to Agent overview' });
    const detections = native.bridge.callsOf('agent_detect').length;
    await act(async () => {
      fireEvent.click(finish);
      fireEvent.click(finish);
    });
    await flush();
    expect(native.bridge.callsOf('agent_detect').length).toBe(detections + 1);
    expect(document.getElementById('agent-codex-cleanup')).toHaveFocus();
  });
});
