import { act, render, screen } from '@testing-library/react';
import type { AgentId } from '@/lib/bridge/types';
import { addTexts } from '@/lib/i18n/dictionaries';
import { agentsTexts } from '@/lib/i18n/families/agents';
import { LanguageProvider } from '@/lib/i18n/LanguageProvider';
import { FakeBridge } from '@/testing/fakeBridge';
import { AgentCleanupPanel } from './AgentCleanupPanel';

// The words of the cleanup preview's approval box: what it does to the Agent's
// authentication, said only when the preview's paths say so, and what changed since our
// last write under the drift approval, in both languages.

addTexts(agentsTexts);

const flush = async () => {
  for (let i = 0; i < 6; i += 1) await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
};

async function openPreview(agent: AgentId, fields: Record<string, unknown>, language: 'en' | 'zh-CN' = 'en') {
  window.localStorage.setItem('lorq-router.language', language);
  const bridge = new FakeBridge().answer('agent_cleanup_preview', () => ({ revision_token: 'clean-1', agent, ...fields }));
  const shown = render(
    <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
      <AgentCleanupPanel api={bridge.api()} agent={agent} onBack={() => {}} onBusyChange={() => {}} onComplete={() => {}} />
    </LanguageProvider>,
  );
  await flush();
  return shown;
}

const notes = () => [...document.querySelectorAll('.cleanup-retention-notes li')].map((item) => item.textContent);

const REMOVED = 'Authentication settings in the Agent files will be removed.';
const restored = (paths: string) => `Authentication settings in the Agent files are given back your earlier value: ${paths}.`;
const GLOBAL_KEY = 'The global API key saved by the desktop will not be removed.';

describe('cleanup preview, authentication', () => {
  it.each([
    {
      name: "Claude Code's token, ours, taken out",
      agent: 'claude' as const,
      fields: { removed_paths: ['env.ANTHROPIC_AUTH_TOKEN', 'env.ANTHROPIC_BASE_URL', 'env.ANTHROPIC_MODEL'] },
      said: [REMOVED],
    },
    {
      name: "Claude Code's token the user had before, given back",
      agent: 'claude' as const,
      fields: { removed_paths: ['env.ANTHROPIC_MODEL'], restored_paths: ['env.ANTHROPIC_AUTH_TOKEN', 'env.ANTHROPIC_BASE_URL'] },
      said: [restored('env.ANTHROPIC_AUTH_TOKEN, env.ANTHROPIC_BASE_URL')],
    },
    {
      name: "Claude Code's token the user changed, kept as theirs",
      agent: 'claude' as const,
      fields: { removed_paths: ['env.ANTHROPIC_MODEL'], kept_paths: ['env.ANTHROPIC_AUTH_TOKEN'], managed_config_drift: true },
      said: [],
    },
    {
      name: "opencode's provider, key and all, taken out",
      agent: 'opencode' as const,
      fields: { removed_paths: ['model', 'provider.lorq-router'] },
      said: [REMOVED],
    },
    {
      name: "opencode's provider the user changed kept, our key inside it taken out",
      agent: 'opencode' as const,
      fields: {
        removed_paths: ['provider.lorq-router.options.apiKey'],
        kept_paths: ['provider.lorq-router'],
        managed_config_drift: true,
      },
      said: [REMOVED],
    },
    {
      name: "opencode's earlier provider of the user's, given back",
      agent: 'opencode' as const,
      fields: { removed_paths: ['model'], restored_paths: ['provider.lorq-router'] },
      said: [restored('provider.lorq-router')],
    },
    {
      name: "opencode's key and address of the user's, given back together",
      agent: 'opencode' as const,
      fields: {
        removed_paths: ['model'],
        restored_paths: ['model', 'provider.lorq-router.options.apiKey', 'provider.lorq-router.options.baseURL'],
      },
      said: [restored('provider.lorq-router.options.apiKey, provider.lorq-router.options.baseURL')],
    },
    {
      name: "Claude Code's address alone given back, its token ours and taken out",
      agent: 'claude' as const,
      fields: { removed_paths: ['env.ANTHROPIC_AUTH_TOKEN'], restored_paths: ['env.ANTHROPIC_BASE_URL'] },
      said: [REMOVED],
    },
    {
      name: "Codex's key taken out and the user's login given back",
      agent: 'codex' as const,
      fields: { removed_paths: ['auth.OPENAI_API_KEY', 'model_providers.lorq-router'], restored_paths: ['auth.auth_mode', 'auth.tokens'] },
      said: [REMOVED, restored('auth.auth_mode, auth.tokens')],
    },
    {
      name: "only Codex's config.toml, which holds no key",
      agent: 'codex' as const,
      fields: { removed_paths: ['model', 'model_provider', 'model_providers.lorq-router'] },
      said: [],
    },
    {
      name: 'a path of another Agent that looks like a key',
      agent: 'claude' as const,
      fields: { removed_paths: ['auth.OPENAI_API_KEY', 'env.ANTHROPIC_MODEL'] },
      said: [],
    },
  ])('says only what is so: $name', async ({ agent, fields, said }) => {
    await openPreview(agent, fields);
    // What is said of the authentication comes before the global key's note.
    const shown = notes();
    expect(shown).toContain(GLOBAL_KEY);
    expect(shown.slice(0, shown.indexOf(GLOBAL_KEY))).toEqual(said);
  });

  it('says in Chinese what is given back, and what is removed', async () => {
    await openPreview('codex', { removed_paths: ['auth.OPENAI_API_KEY'], restored_paths: ['auth.auth_mode', 'auth.tokens'] }, 'zh-CN');
    expect(notes().slice(0, 2)).toEqual([
      'Agent 文件中的认证设置会删除。',
      'Agent 文件中的认证设置会恢复为您原有的值：auth.auth_mode, auth.tokens。',
    ]);
  });
});

describe('cleanup preview, drift approval', () => {
  const files = (...paths: string[]) => paths.map((path) => ({ agent: 'codex', path, operation: 'replace', backup_required: true }));

  it.each([
    {
      name: 'the settings the user changed',
      fields: { kept_paths: ['auth.OPENAI_API_KEY', 'auth.auth_mode'], files: files('/h/.codex/auth.json') },
      en: 'Changed since our last write: auth.OPENAI_API_KEY, auth.auth_mode.',
      zh: '自上次写入以来的改动：auth.OPENAI_API_KEY, auth.auth_mode。',
    },
    {
      name: 'the file changed beside our settings',
      fields: { files: files('/h/.codex/config.toml') },
      en: 'Changed since our last write: the content of /h/.codex/config.toml.',
      zh: '自上次写入以来的改动：/h/.codex/config.toml 的内容。',
    },
    {
      name: 'the files, one of which changed',
      fields: { files: files('/h/.codex/config.toml', '/h/.codex/auth.json') },
      en: 'Changed since our last write: the content of one or more of /h/.codex/config.toml, /h/.codex/auth.json.',
      zh: '自上次写入以来的改动：/h/.codex/config.toml, /h/.codex/auth.json 中至少一个文件的内容。',
    },
  ])('keeps its label and names under it $name', async ({ fields, en, zh }) => {
    for (const [language, label, line] of [
      ['en', 'Approve cleanup of drifted managed namespaces', en],
      ['zh-CN', '批准清理已漂移的托管命名空间', zh],
    ] as const) {
      const shown = await openPreview('codex', { removed_paths: ['model'], managed_config_drift: true, ...fields }, language);
      const approval = screen.getByRole('checkbox', { name: label });
      const under = document.querySelector('.cleanup-drift-approval')?.nextElementSibling;
      expect(under).toHaveClass('cleanup-drift-changed');
      expect(under?.textContent).toBe(line);
      expect(approval).toHaveAccessibleDescription(line);
      shown.unmount();
    }
  });

  it('says nothing of changes without drift', async () => {
    await openPreview('codex', { removed_paths: ['model'], kept_paths: ['model'], files: files('/h/.codex/config.toml') });
    expect(screen.queryByRole('checkbox')).toBeNull();
    expect(document.querySelector('.cleanup-drift-changed')).toBeNull();
  });
});
