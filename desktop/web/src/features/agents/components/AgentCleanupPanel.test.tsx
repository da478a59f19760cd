import { act, render, screen } from '@testing-library/react';
import type { AgentId } from '@/lib/bridge/types';
import { addTexts } from '@/lib/i18n/dictionaries';
import { agentsTexts } from '@/lib/i18n/families/agents';
import { LanguageProvider } from '@/lib/i18n/LanguageProvider';
import { FakeBridge } from '@/testing/fakeBridge';
import { AgentCleanupPanel } from './AgentCleanupPanel';

// The words of the cleanup preview: what it does to the Agent's authentication, said only
// where the preview's paths say so and naming them, the lists of settings each under its
// heading, and what changed since our last write under the drift approval, in both
// languages.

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
const authNotes = () => [...document.querySelectorAll('.cleanup-retention-notes li[class^="cleanup-auth-"]')].map((item) => item.textContent);

const removed = (paths: string) => `These authentication settings are removed from the Agent files: ${paths}.`;
const restored = (paths: string) => `These authentication settings are restored to the values you last gave them: ${paths}.`;
const kept = (paths: string) => `Your own authentication settings stay in the Agent files: ${paths}.`;
const OWN_SETTINGS = 'Your own settings in the Agent files stay as they are; only the settings listed here change.';
const GLOBAL_KEY = 'The global API key saved by the desktop will not be removed.';

describe('cleanup preview, authentication', () => {
  it.each([
    {
      name: "Claude Code's token, ours, taken out",
      agent: 'claude' as const,
      fields: { removed_paths: ['env.ANTHROPIC_AUTH_TOKEN', 'env.ANTHROPIC_BASE_URL', 'env.ANTHROPIC_MODEL'] },
      said: [removed('env.ANTHROPIC_AUTH_TOKEN, env.ANTHROPIC_BASE_URL')],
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
      said: [kept('env.ANTHROPIC_AUTH_TOKEN')],
    },
    {
      name: "opencode's provider, key and all, taken out",
      agent: 'opencode' as const,
      fields: { removed_paths: ['model', 'provider.lorq-router'] },
      said: [removed('provider.lorq-router')],
    },
    {
      name: "opencode's provider the user changed kept, our key inside it taken out",
      agent: 'opencode' as const,
      fields: {
        removed_paths: ['provider.lorq-router.options.apiKey'],
        kept_paths: ['provider.lorq-router'],
        managed_config_drift: true,
      },
      said: [removed('provider.lorq-router.options.apiKey')],
    },
    {
      name: "opencode's provider with the user's key kept, our address inside it taken out",
      agent: 'opencode' as const,
      fields: { removed_paths: ['provider.lorq-router.options.baseURL'], restored_paths: ['model'], kept_paths: ['provider.lorq-router'] },
      said: [kept('provider.lorq-router')],
    },
    {
      name: "opencode's earlier provider of the user's, given back",
      agent: 'opencode' as const,
      fields: { removed_paths: ['model'], restored_paths: ['provider.lorq-router'] },
      said: [restored('provider.lorq-router')],
    },
    {
      name: "opencode's earlier provider given back without our key, which goes",
      agent: 'opencode' as const,
      fields: {
        removed_paths: ['provider.lorq-router.options.apiKey', 'provider.lorq-router.options.baseURL'],
        restored_paths: ['model', 'provider.lorq-router'],
      },
      said: [removed('provider.lorq-router.options.apiKey, provider.lorq-router.options.baseURL')],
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
      said: [removed('env.ANTHROPIC_AUTH_TOKEN')],
    },
    {
      name: "Codex's key taken out and the user's login given back",
      agent: 'codex' as const,
      fields: { removed_paths: ['auth.OPENAI_API_KEY', 'model_providers.lorq-router'], restored_paths: ['auth.auth_mode', 'auth.tokens'] },
      said: [removed('auth.OPENAI_API_KEY'), restored('auth.auth_mode, auth.tokens')],
    },
    {
      name: "Codex's key and its mode, ours, taken out",
      agent: 'codex' as const,
      fields: { removed_paths: ['auth.OPENAI_API_KEY', 'auth.auth_mode', 'model'] },
      said: [removed('auth.OPENAI_API_KEY, auth.auth_mode')],
    },
    {
      name: "Codex's key and mode the user set, kept",
      agent: 'codex' as const,
      fields: { removed_paths: ['model'], kept_paths: ['auth.OPENAI_API_KEY', 'auth.auth_mode'], managed_config_drift: true },
      said: [kept('auth.OPENAI_API_KEY, auth.auth_mode')],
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
    expect(authNotes()).toEqual(said);
    // What is said of the authentication and of the user's own settings comes before the
    // global key's note.
    const shown = notes();
    expect(shown.slice(said.length, shown.indexOf(GLOBAL_KEY) + 1)).toEqual([OWN_SETTINGS, GLOBAL_KEY]);
  });

  it('says in Chinese what is removed, given back and kept', async () => {
    await openPreview(
      'codex',
      { removed_paths: ['auth.OPENAI_API_KEY'], restored_paths: ['auth.auth_mode', 'auth.tokens'], kept_paths: ['auth.personal_access_token'] },
      'zh-CN',
    );
    expect(notes().slice(0, 4)).toEqual([
      '以下认证设置会从 Agent 文件中删除：auth.OPENAI_API_KEY。',
      '以下认证设置会恢复为您上次设定的值：auth.auth_mode, auth.tokens。',
      '您自己的以下认证设置会保留在 Agent 文件中：auth.personal_access_token。',
      '您在 Agent 文件中自己的设置保持不变，只有这里列出的设置会改动。',
    ]);
  });
});

// Each list of settings comes with its heading, and a heading never stands alone.
describe('cleanup preview, the lists of settings', () => {
  const headings = () => [...document.querySelectorAll('.preview-main h4')].map((heading) => heading.textContent);
  const HEADINGS = {
    en: ['Managed settings to remove', 'Managed settings restored to the values you last gave them', 'Managed settings kept as yours'],
    'zh-CN': ['将移除的托管设置', '将恢复为您上次设定的值的托管设置', '保留为您的托管设置'],
  };
  it.each([
    { name: 'removed only', fields: { removed_paths: ['model'] }, shown: [0] },
    { name: 'restored and kept, nothing removed', fields: { removed_paths: [], restored_paths: ['model'], kept_paths: ['provider.lorq-router'] }, shown: [1, 2] },
    { name: 'all three', fields: { removed_paths: ['provider.lorq-router.options.apiKey'], restored_paths: ['model'], kept_paths: ['provider.lorq-router'] }, shown: [0, 1, 2] },
    { name: 'none', fields: { removed_paths: [] }, shown: [] },
  ])('in both languages: $name', async ({ fields, shown }) => {
    for (const language of ['en', 'zh-CN'] as const) {
      const view = await openPreview('opencode', fields, language);
      expect(headings()).toEqual([...shown.map((index) => HEADINGS[language][index]), language === 'en' ? 'File, backup, and state effects' : '文件、备份与状态影响']);
      expect(document.querySelectorAll('.preview-main ul:empty')).toHaveLength(0);
      view.unmount();
    }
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
      name: 'the one file of two that changed beside our settings',
      fields: { files: files('/h/.codex/config.toml', '/h/.codex/auth.json'), drifted_files: ['/h/.codex/auth.json'] },
      en: 'Changed since our last write: the content of /h/.codex/auth.json.',
      zh: '自上次写入以来的改动：/h/.codex/auth.json 的内容。',
    },
    {
      name: 'both files, changed',
      fields: { files: files('/h/.codex/config.toml', '/h/.codex/auth.json'), drifted_files: ['/h/.codex/config.toml', '/h/.codex/auth.json'] },
      en: 'Changed since our last write: the content of /h/.codex/config.toml, /h/.codex/auth.json.',
      zh: '自上次写入以来的改动：/h/.codex/config.toml, /h/.codex/auth.json 的内容。',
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

  it('names no file the engine does not name as changed', async () => {
    await openPreview('codex', { removed_paths: ['model'], managed_config_drift: true, files: files('/h/.codex/config.toml') });
    expect(screen.getByRole('checkbox')).not.toBeChecked();
    expect(document.querySelector('.cleanup-drift-changed')).toBeNull();
  });

  it('says nothing of changes without drift', async () => {
    await openPreview('codex', { removed_paths: ['model'], kept_paths: ['model'], files: files('/h/.codex/config.toml') });
    expect(screen.queryByRole('checkbox')).toBeNull();
    expect(document.querySelector('.cleanup-drift-changed')).toBeNull();
  });
});
