// The Agents section in Chromium against a fake native side: detection of the three Agents,
// a model draft, the preview, the write and its result, in both languages, with screenshots.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { agentEntry, codexPreview, modelsAnswer, openInLanguage, routerCommands } from './agents_fixture.mjs';
import { openApp, outputDir, shellCommands } from './harness.mjs';

const HOME = '/home/user';

function agentsNative() {
  const native = { codexConfigured: false, writes: [] };
  const detect = () => ({
    agents: [
      agentEntry(HOME, 'claude', '.claude/settings.json', 'json', { configured: true, cleanup: { managed: true, available: true } }),
      agentEntry(HOME, 'opencode', '.config/opencode/opencode.json', 'json', {
        invalid: true,
        recovery: { eligible: true, reasons: ['syntax_invalid'], files: [] },
      }),
      agentEntry(HOME, 'codex', '.codex/config.toml', 'toml', { exists: native.codexConfigured, configured: native.codexConfigured }),
    ],
  });
  let flows = 0;
  native.commands = {
    ...shellCommands(),
    ...routerCommands(),
    agent_detect: detect,
    get_credential: () => ({ present: true, fingerprint: 'ZHQA', saved_at: '2026-12-15T02:00:00+00:00' }),
    agent_models: () => {
      flows += 1;
      return modelsAnswer(
        ['glm-5', 'qwen3-coder', 'kimi-k2'],
        { model_config: { version: 1 }, unavailable_models: {}, drifted_agents: [] },
        { model_config: { version: 1, codex: { model: 'glm-5' } }, unavailable_agents: [] },
        flows,
      );
    },
    agent_preview: ({ request }) => codexPreview(HOME, request),
    agent_write: ({ request }) => {
      native.writes.push(request);
      native.codexConfigured = true;
      return {
        transaction_id: 'tx-1',
        agents: [
          {
            agent: 'codex',
            success: true,
            changed: [`${HOME}/.codex/config.toml`, `${HOME}/.codex/auth.json`],
            backups: [`${HOME}/.codex/auth.json.bak-20261215-101500.000000001-0a1b`],
          },
        ],
      };
    },
  };
  return native;
}

describe('agents section in Chromium', () => {
  const native = agentsNative();
  let app;

  before(async () => {
    app = await openApp({ commands: native.commands });
  });

  after(async () => {
    await app?.close();
  });

  async function open(language) {
    native.codexConfigured = false;
    await openInLanguage(app.page, language);
    await app.page.locator('nav .nav-item').nth(1).click();
    await app.page.locator('.agent-card').nth(2).waitFor();
  }

  const shot = (name) => app.page.screenshot({ path: join(outputDir(), name), fullPage: true });

  for (const [language, texts] of [
    ['en', { write: 'Write selected Agents', done: 'Configuration was written successfully.', approve: /Approve switching Codex/ }],
    ['zh-CN', { write: '写入所选 Agent', done: '配置已成功写入。', approve: /批准 Codex 切换/ }],
  ]) {
    it(`detects three Agents, drafts, previews and writes Codex (${language})`, async () => {
      await open(language);
      const states = await app.page.locator('.agent-card .agent-state').evaluateAll((chips) =>
        chips.map((chip) => [...chip.classList].find((name) => name !== 'agent-state' && name !== 'agent-state--configuration')),
      );
      assert.deepEqual(states, ['agent-state--configured', 'agent-state--invalid', 'agent-state--create']);
      await shot(`agents-${language}-overview.png`);

      await app.page.locator('#agent-codex-action').click();
      await app.page.locator('.model-agent-panel').waitFor();
      assert.equal(await app.page.locator('.model-agent-panel select').first().inputValue(), 'glm-5');
      await app.page.locator('.model-agent-panel select').first().selectOption('kimi-k2');
      await app.page.locator('.agent-panel__state--idle').waitFor();
      await shot(`agents-${language}-draft.png`);

      await app.page.locator('.agent-panel__state--idle button').click();
      await app.page.locator('.agent-panel__preview').waitFor();
      const fragments = await app.page.locator('.fragment-card pre').allTextContents();
      assert.match(fragments[0], /model = "kimi-k2"/);
      assert.match(fragments[1], /"OPENAI_API_KEY": "\[REDACTED\]"/);
      assert.equal(await app.page.locator('.effect-card__sensitive').count(), 1);
      const write = app.page.getByRole('button', { name: texts.write });
      assert.equal(await write.isDisabled(), true);
      await app.page.getByLabel(texts.approve).check();
      await shot(`agents-${language}-preview.png`);

      await write.click();
      await app.page.getByText(texts.done).waitFor();
      await app.page.locator('.agent-panel[data-phase="editing"]').waitFor();
      assert.equal(native.writes.at(-1).approve_codex_auth_change, true);
      assert.deepEqual(native.writes.at(-1).model_config, { version: 1, codex: { model: 'kimi-k2' } });
      assert.equal(await app.page.locator('.result-ok').count(), 1);
      await shot(`agents-${language}-result.png`);
      assert.deepEqual(app.violations, []);
    });
  }
});
