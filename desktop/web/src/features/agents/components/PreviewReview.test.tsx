import { act, fireEvent, render, screen } from '@testing-library/react';
import type { ModelConfig } from '@/lib/bridge/types';
import { addTexts } from '@/lib/i18n/dictionaries';
import { agentWarningTexts } from '@/lib/i18n/families/agentWarnings';
import { agentsTexts } from '@/lib/i18n/families/agents';
import { LanguageProvider } from '@/lib/i18n/LanguageProvider';
import { previewFor } from '@/testing/agentsNative';
import type { AgentPreview, AgentTarget, AgentWriteResult } from '../agentRules';
import type { WriteApprovals } from '../agentConfigFlow';
import { PreviewReview } from './PreviewReview';

// Drawn alone here, without the section that brings the Agents texts.
addTexts(agentsTexts, agentWarningTexts);

const CONFIG: ModelConfig = { version: 1, codex: { model: 'gpt-a' } };

function show(props: {
  target?: AgentTarget;
  preview?: AgentPreview;
  result?: AgentWriteResult;
  busy?: boolean;
}) {
  window.localStorage.setItem('lorq-router.language', 'en');
  const writes: WriteApprovals[] = [];
  const view = (next: typeof props) => (
    <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
      <PreviewReview
        target={next.target ?? { agent: 'codex', mode: 'merge' }}
        preview={next.preview ?? null}
        result={next.result ?? null}
        busy={next.busy ?? false}
        onWrite={(approvals) => writes.push(approvals)}
        onFinish={() => {}}
      />
    </LanguageProvider>
  );
  const rendered = render(view(props));
  return { writes, rerender: (next: typeof props) => rendered.rerender(view(next)) };
}

const writeButton = () => screen.getByRole('button', { name: 'Write selected Agents' });
const click = (element: HTMLElement) => act(async () => void fireEvent.click(element));

describe('preview view', () => {
  it('keeps the write button disabled until both approvals are ticked and sends them', async () => {
    const preview = previewFor('codex', CONFIG, { drifted_agents: ['codex'], requires_codex_auth_approval: true }) as AgentPreview;
    const { writes } = show({ preview });
    expect(writeButton()).toBeDisabled();
    await click(screen.getByLabelText('Approve replacing drifted managed namespaces'));
    expect(writeButton()).toBeDisabled();
    await click(screen.getByLabelText('Approve switching Codex to file-backed API-key auth'));
    await click(writeButton());
    expect(writes).toEqual([{ managedOverwrite: true, codexAuthChange: true, rebuild: [] }]);
  });

  it.each([
    ['one file', ['/h/.codex/auth.json'], 'Changed since our last write: /h/.codex/auth.json.', '自上次写入以来有改动的文件：/h/.codex/auth.json。'],
    [
      'two files',
      ['/h/.codex/config.toml', '/h/.codex/auth.json'],
      'Changed since our last write: /h/.codex/config.toml, /h/.codex/auth.json.',
      '自上次写入以来有改动的文件：/h/.codex/config.toml, /h/.codex/auth.json。',
    ],
  ])('names under the drift approval the %s changed since our last write', async (_name, files, en, zh) => {
    const preview = previewFor('codex', CONFIG, { drifted_agents: ['codex'], drifted_files: files }) as AgentPreview;
    for (const [language, label, line] of [
      ['en', 'Approve replacing drifted managed namespaces', en],
      ['zh-CN', '批准覆盖已漂移的托管命名空间', zh],
    ] as const) {
      window.localStorage.setItem('lorq-router.language', language);
      const shown = render(
        <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
          <PreviewReview target={{ agent: 'codex', mode: 'merge' }} preview={preview} busy={false} onFinish={() => {}} />
        </LanguageProvider>,
      );
      expect(screen.getByRole('checkbox', { name: label })).toHaveAccessibleDescription(line);
      expect(document.querySelector('.preview-drift-changed')?.textContent).toBe(line);
      shown.unmount();
    }
  });

  it('names under the drift approval the member a collision replaces, and no file', () => {
    const collision = { agent: 'opencode', path: '/model', type: 'fixed_managed_path', action: 'replace' };
    show({ preview: previewFor('codex', CONFIG, { drifted_agents: ['opencode'], managed_collisions: [collision] }) as AgentPreview });
    expect(screen.getByRole('checkbox', { name: 'Approve replacing drifted managed namespaces' })).toHaveAccessibleDescription(
      'Your own value in OpenCode that this write replaces: /model',
    );
    expect(document.querySelector('.preview-drift-changed')).toBeNull();
    expect(document.querySelector('.preview-drift .collision')).not.toBeNull();
  });

  it("words a file's warnings from their codes, not the engine's English", () => {
    const preview = previewFor('codex', CONFIG, {
      files: [
        {
          agent: 'codex',
          mode: 'merge',
          path: '/h/.codex/config.toml',
          role: 'config',
          operation: 'replace',
          warning: 'the engine text',
          warnings: [
            { code: 'codex_comments_dropped', params: {} },
            { code: 'codex_providers_replaced', params: {} },
          ],
        },
      ],
    }) as AgentPreview;
    show({ preview });
    expect([...document.querySelectorAll('.effect-card__warning')].map((line) => line.textContent)).toEqual([
      'Warning: Codex config.toml will be rewritten; comments and formatting will not be preserved.',
      "Warning: model_providers in config.toml is not a table: the write replaces its value with a table that holds the router's provider, and cleanup gives the value back.",
    ]);
  });

  it('shows no approvals, nor their heading, and enables the write at once when none are needed', () => {
    show({ preview: previewFor('codex', CONFIG) as AgentPreview });
    expect(screen.queryByRole('checkbox')).toBeNull();
    expect(screen.queryByText('Review change scope')).toBeNull();
    expect(writeButton()).toBeEnabled();
  });

  // A write that sets the root model keeps every root field but the provider and the model.
  it.each([
    ['en', 'keeps_other_root_fields', 'Preserves: all root fields other than provider.lorq-router, all other providers', 'SENSITIVE BACKUP'],
    ['zh-CN', 'keeps_other_root_fields', '保留： 除 provider.lorq-router 之外的所有根字段，其他所有服务提供方', '敏感备份'],
    [
      'en',
      'keeps_other_root_fields_not_model',
      'Preserves: all root fields other than provider.lorq-router and model, all other providers',
      'SENSITIVE BACKUP',
    ],
    ['zh-CN', 'keeps_other_root_fields_not_model', '保留： 除 provider.lorq-router 和 model 之外的所有根字段，其他所有服务提供方', '敏感备份'],
  ] as const)('in %s words what a write keeps from its codes (%s), and its sensitive backup', (language, root, line, badge) => {
    const preview = previewFor('opencode', CONFIG, {
      files: [
        {
          agent: 'opencode',
          mode: 'merge',
          path: '/h/.config/opencode/opencode.json',
          role: 'config',
          operation: 'replace',
          backup_required: true,
          backup_sensitive: true,
          preserves: ['the engine text'],
          preserve_scopes: [
            { code: root, params: {} },
            { code: 'keeps_other_providers', params: {} },
          ],
        },
      ],
    }) as AgentPreview;
    window.localStorage.setItem('lorq-router.language', language);
    render(
      <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
        <PreviewReview target={{ agent: 'opencode', mode: 'merge' }} preview={preview} busy={false} onFinish={() => {}} />
      </LanguageProvider>,
    );
    expect(screen.getByText(/^(Preserves|保留)/).closest('p')?.textContent).toBe(line);
    expect(document.querySelector('.effect-card__sensitive')?.textContent).toBe(badge);
  });

  it('shows the English of what a write keeps when a code has no words here', () => {
    const preview = previewFor('codex', CONFIG, {
      files: [{ agent: 'codex', path: '/c', operation: 'replace', preserves: ['the engine text'], preserve_scopes: [{ code: 'new_scope', params: {} }] }],
    }) as AgentPreview;
    show({ preview });
    expect(screen.getByText(/^Preserves/).closest('p')?.textContent).toBe('Preserves: the engine text');
  });

  it('never enables the write for a preview that fails the checks, but shows it', () => {
    show({ preview: previewFor('codex', CONFIG, { fragments: [{ agent: 'claude', role: 'r', content: 'shown' }] }) as AgentPreview });
    expect(screen.getByText('shown')).toBeInTheDocument();
    expect(writeButton()).toBeDisabled();
  });

  it('shows fragments with the key redacted and marks sensitive backups', () => {
    show({
      preview: previewFor('codex', CONFIG, {
        fragments: [{ agent: 'codex', role: 'auth', path: '/a', content: 'OPENAI_API_KEY = "sk-live-abcdefghijklmnop1234"' }],
      }) as AgentPreview,
    });
    expect(document.querySelector('.fragment-card pre')?.textContent).not.toContain('abcdefghijklmnop1234');
    expect(screen.getByText('SENSITIVE BACKUP')).toHaveClass('effect-card__sensitive');
    expect(screen.getByText('settings.json.bak-*')).toHaveClass('backup-path');
  });

  it('in rebuild mode writes only from the dialog, with rebuild naming the Agent', async () => {
    const preview = previewFor('codex', CONFIG, {
      files: [{ agent: 'codex', mode: 'rebuild', path: '/c', operation: 'replace' }],
    }) as AgentPreview;
    const { writes, rerender } = show({ preview, target: { agent: 'codex', mode: 'rebuild' } });
    await click(writeButton());
    expect(writes).toEqual([]);
    const dialog = screen.getByRole('dialog', { name: 'Confirm backup and rebuild' });
    expect(dialog).toHaveAccessibleDescription(/will not be preserved/);
    expect(screen.getByRole('button', { name: 'Cancel' })).toHaveFocus();
    rerender({ preview, target: { agent: 'codex', mode: 'rebuild' }, busy: true });
    await act(async () => void fireEvent.keyDown(window, { key: 'Escape' }));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    rerender({ preview, target: { agent: 'codex', mode: 'rebuild' } });
    await act(async () => void fireEvent.keyDown(window, { key: 'Escape' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(writeButton()).toHaveFocus();
    await click(writeButton());
    await click(screen.getByRole('button', { name: 'Back up and rebuild' }));
    expect(writes).toEqual([{ managedOverwrite: false, codexAuthChange: false, rebuild: ['codex'] }]);
  });

  it('starts a new preview with its approvals unticked', async () => {
    const drift = { drifted_agents: ['codex'] };
    const first = previewFor('codex', CONFIG, drift) as AgentPreview;
    const { rerender } = show({ preview: first });
    await click(screen.getByLabelText('Approve replacing drifted managed namespaces'));
    expect(writeButton()).toBeEnabled();
    rerender({ preview: { ...first, revision_token: 'rev-2' } });
    expect(screen.getByLabelText('Approve replacing drifted managed namespaces')).not.toBeChecked();
    expect(writeButton()).toBeDisabled();
  });

  it('shows an unknown operation as it comes and no agent row or mode for a state effect', () => {
    show({
      preview: previewFor('codex', CONFIG, {
        files: [{ agent: 'codex', mode: 'merge', path: '/c', operation: 'chmod' }],
        state_change: { path: '/state.json', operation: 'replace' },
      }) as AgentPreview,
    });
    const cards = document.querySelectorAll('.effect-card');
    expect(cards[0]?.querySelector('.effect-card__badges')?.textContent).toBe('chmodMerge');
    expect(cards[1]?.querySelector('.effect-card__badges')?.textContent).toBe('Replace');
    expect(cards[1]?.querySelector('.effect-card__details')?.textContent).toBe('');
  });
});

describe('result view', () => {
  it('shows only the heading and badges for an entry without lists, and a failed entry with its code', () => {
    show({
      result: {
        transaction_id: 't',
        agents: [
          { agent: 'codex', success: true },
          { agent: 'codex', success: false, error_code: 'BACKUP_FAILED' },
        ],
      },
    });
    const cards = document.querySelectorAll('.result-card');
    expect(cards[0]?.textContent).toBe('CodexSuccess');
    expect(cards[1]?.querySelector('.result-path--error')?.textContent).toBe('Error code: BACKUP_FAILED');
    expect(cards[1]?.querySelector('.result-fail')).toHaveTextContent('Failed');
  });
});

describe('result view', () => {
  it('says of each changed path whether the write created, replaced or removed it', () => {
    const result: AgentWriteResult = {
      transaction_id: 't1',
      agents: [{ agent: 'codex', success: true, changed: ['/h/.codex/config.toml', '/h/.codex/auth.json', '/h/old.json'] }],
      planned_effects: [
        { agent: 'codex', path: '/h/.codex/config.toml', operation: 'replace' },
        { agent: 'codex', path: '/h/.codex/auth.json', operation: 'create' },
        { agent: 'codex', path: '/h/old.json', operation: 'delete' },
      ],
    };
    show({ result });
    const lines = [...document.querySelectorAll('.result-path')].map((line) => line.textContent);
    expect(lines).toEqual(['Changed /h/.codex/config.toml', 'Created /h/.codex/auth.json', 'Removed /h/old.json']);
  });

  it('says Changed where no planned effect names the path', () => {
    show({ result: { agents: [{ agent: 'codex', success: true, changed: ['/h/x.toml'] }] } });
    expect(document.querySelector('.result-path')?.textContent).toBe('Changed /h/x.toml');
  });
});
