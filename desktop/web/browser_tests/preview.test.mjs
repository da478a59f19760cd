// The write preview and a linked file's planned content in Chromium at the window's minimum
// size, in both languages: what stays in view over the plan (the write button, and nothing
// where nothing is written) covers no more than a quarter of the window wherever the plan is
// scrolled, the plan's first line can be read above it, and the boundary with its approvals
// comes whole below the plan.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { agentEntry, codexPreview, modelsAnswer, openInLanguage, routerCommands, stuckOverPlan } from './agents_fixture.mjs';
import { openApp, outputDir, shellCommands } from './harness.mjs';
import { LAYOUT_SIZES, layoutProblems } from './layout.mjs';

const HOME = '/home/developer-with-a-long-name/workspace/projects';
const MINIMUM = LAYOUT_SIZES.find((size) => size.name === 'minimum');
const MODELS = ['vendor0/claude-sonnet-4-5-20250929', 'qwen3-coder-1-instruct', 'kimi-k2'];

// Claude Code's settings kept as a link: its planned content is shown, never written.
const LINKED = {
  role: 'config',
  path: `${HOME}/.claude/settings.json`,
  format: 'json',
  exists: true,
  reasons: ['linked'],
  link_target: `${HOME}/dotfiles/claude/settings.json`,
};

function nativeSide() {
  const writes = [];
  const commands = {
    ...shellCommands(),
    ...routerCommands(),
    agent_detect: () => ({
      agents: [
        agentEntry(HOME, 'claude', '.claude/settings.json', 'json', {
          writable: false,
          recovery: { eligible: false, reasons: ['linked'], files: [LINKED] },
        }),
        agentEntry(HOME, 'opencode', '.config/opencode/opencode.json', 'json'),
        agentEntry(HOME, 'codex', '.codex/config.toml', 'toml', { configured: true }),
      ],
    }),
    get_credential: () => ({ present: true, fingerprint: 'a1b2', saved_at: '2026-12-15T02:00:00Z' }),
    agent_models: () =>
      modelsAnswer(
        MODELS,
        {
          model_config: { version: 1, claude: { primary: { model: MODELS[1] } } },
          unavailable_models: {},
          drifted_agents: ['codex'],
        },
        { model_config: { version: 1, codex: { model: MODELS[1] } }, unavailable_agents: [] },
      ),
    // A Codex write that asks every approval there is: the drifted managed namespace, a
    // managed setting the user wrote themselves, and the switch to file-backed auth.
    agent_preview: ({ request }) => ({
      ...codexPreview(HOME, request),
      managed_config_drift: true,
      drifted_agents: ['codex'],
      drifted_files: [`${HOME}/.codex/config.toml`],
      managed_collisions: [{ agent: 'codex', path: '/model_providers/vornelith/base_url', type: 'fixed_managed_path', action: 'replace' }],
    }),
    agent_write: ({ request }) => {
      writes.push(request);
      return { transaction_id: 'tx-1', agents: [{ agent: 'codex', success: true, changed: [`${HOME}/.codex/config.toml`], backups: [] }] };
    },
    agent_render: ({ request }) => ({
      model_config: request.model_config,
      fragments: [
        {
          agent: 'claude',
          role: 'config',
          path: `${HOME}/.claude/settings.json`,
          format: 'json',
          content: JSON.stringify(
            {
              env: {
                ANTHROPIC_AUTH_TOKEN: '<api-key>',
                ANTHROPIC_BASE_URL: 'http://127.0.0.1:19099',
                ANTHROPIC_MODEL: MODELS[1],
                ANTHROPIC_DEFAULT_SONNET_MODEL: MODELS[1],
                ANTHROPIC_DEFAULT_OPUS_MODEL: MODELS[1],
                ANTHROPIC_DEFAULT_HAIKU_MODEL: MODELS[1],
              },
            },
            null,
            2,
          ),
        },
      ],
    }),
  };
  return { commands, writes };
}

describe('what stays in view over a write preview at the minimum size in Chromium', () => {
  const native = nativeSide();
  let app;

  before(async () => {
    app = await openApp({ commands: native.commands });
  });

  after(async () => {
    await app?.close();
  });

  // The section scrolled `fraction` of the way from the preview's heading at the window's
  // top to the section's end.
  const scrollPlan = (fraction) =>
    app.page.evaluate((part) => {
      const area = document.querySelector('.main-scroll');
      const heading = document.querySelector('.agent-panel__preview');
      const end = area.scrollHeight - area.clientHeight;
      const start = Math.min(end, area.scrollTop + heading.getBoundingClientRect().top - area.getBoundingClientRect().top);
      area.scrollTop = Math.round(start + (end - start) * part);
      return end - start;
    }, fraction);

  // The plan at its top, part-way and at its end. At most a quarter of the window stays in
  // view over it, inside the window, and the plan's first line (the first text in `first`)
  // is above that; `stuck` says what that part is. Returns the last measure.
  async function scrollThrough(name, first, stuck) {
    let seen;
    for (const step of [0, 0.5, 1]) {
      const length = await scrollPlan(step);
      assert.ok(length > 0, 'the plan is longer than the window');
      await app.page.waitForTimeout(150);
      await app.page.screenshot({ path: join(outputDir(), `${name}-${step * 100}.png`) });
      seen = await stuckOverPlan(app.page, '.agent-panel', first);
      stuck(seen);
      const covered = seen.stuck.reduce((sum, box) => sum + box.height, 0);
      assert.ok(covered <= seen.window / 4, `at ${step}: ${covered} px of ${seen.window} stay in view: ${JSON.stringify(seen.stuck)}`);
      for (const box of seen.stuck) {
        assert.ok(box.top >= 0 && box.bottom <= seen.window, `at ${step}: ${box.name} is drawn at ${box.top}..${box.bottom}`);
      }
      if (step === 0) {
        const top = Math.min(seen.window, ...seen.stuck.map((box) => box.top));
        assert.ok(
          seen.firstLine.top >= 0 && seen.firstLine.bottom <= top,
          `the plan's first line (${seen.firstLine.top}..${seen.firstLine.bottom}) is not above ${top}`,
        );
      }
    }
    return seen;
  }

  // Where a box stands against the window and against the one above it.
  const placed = (selectors) =>
    app.page.evaluate(
      (list) =>
        list.map((selector) => {
          const box = document.querySelector(selector).getBoundingClientRect();
          return { selector, top: box.top, bottom: box.bottom };
        }),
      selectors,
    );
  const inView = (box, height) => box.top >= 0 && box.bottom <= height + 1;

  for (const [language, texts] of [
    ['en', { write: 'Write selected Agents', drift: /Approve replacing drifted/, codex: /Approve switching Codex/, back: 'Back to configuration', changed: `Changed since our last write: ${HOME}/.codex/config.toml.` }],
    ['zh-CN', { write: '写入所选 Agent', drift: /批准覆盖已漂移/, codex: /批准 Codex 切换/, back: '返回配置', changed: `自上次写入以来有改动的文件：${HOME}/.codex/config.toml。` }],
  ]) {
    it(`keeps the write button's bar to a quarter of the window over the fragments (${language})`, async () => {
      await app.page.setViewportSize({ width: MINIMUM.width, height: MINIMUM.height });
      await openInLanguage(app.page, language);
      await app.page.locator('nav .nav-item').nth(1).click();
      await app.page.locator('#agent-codex-action').click();
      await app.page.locator('.model-agent-panel').waitFor();
      await app.page.locator('.model-agent-panel select').first().selectOption(MODELS[2]);
      await app.page.locator('.agent-panel__state--idle button').click();
      await app.page.locator('.agent-panel__preview .fragment-card').first().waitFor();
      await app.page.waitForTimeout(300);

      const write = app.page.locator('.agent-panel__preview .approval-action').getByRole('button', { name: texts.write });
      const seen = await scrollThrough(`preview-minimum-${language}`, '.agent-panel__preview .fragment-card pre', (measured) => {
        assert.equal(measured.stuck.length, 1, `one box stays in view: ${JSON.stringify(measured.stuck)}`);
        assert.match(measured.stuck[0].name, /approval-action/);
      });
      assert.equal(await write.count(), 1, 'the bar holds the write button');
      assert.equal(await write.isDisabled(), true);

      // At the end the boundary is there whole with the collision and both approvals, the
      // bar has come to rest below it, and the way back below that.
      const [boundary, bar, back] = await placed([
        '.agent-panel__preview .approval-boundary',
        '.agent-panel__preview .approval-action',
        '.agent-panel__preview .approval-exits',
      ]);
      assert.ok(inView(boundary, seen.window), `the boundary is drawn at ${boundary.top}..${boundary.bottom}`);
      assert.ok(bar.top >= boundary.bottom - 1 && back.top >= bar.bottom - 1, JSON.stringify({ boundary, bar, back }));
      assert.equal(await app.page.locator('.approval-boundary .collision').count(), 1);
      // The drift approval names the file that changed since our last write.
      assert.equal(await app.page.locator('.approval-boundary .preview-drift-changed').textContent(), texts.changed);
      assert.deepEqual(await app.page.evaluate(layoutProblems), []);

      // Approved there, the button the bar holds writes with both approvals.
      await app.page.getByLabel(texts.drift).check();
      await app.page.getByLabel(texts.codex).check();
      await write.click();
      await app.page.locator('.agent-results').waitFor();
      assert.equal(native.writes.at(-1).approve_codex_auth_change, true);
      assert.equal(native.writes.at(-1).approve_managed_overwrite, true);
    });

    it(`leaves a linked file's planned content in view with nothing over it (${language})`, async () => {
      await app.page.setViewportSize({ width: MINIMUM.width, height: MINIMUM.height });
      await openInLanguage(app.page, language);
      await app.page.locator('nav .nav-item').nth(1).click();
      await app.page.locator('#agent-claude-action').click();
      await app.page.locator('.agent-panel__state--idle button').click();
      await app.page.locator('.agent-planned-content .fragment-card').first().waitFor();
      await app.page.waitForTimeout(300);

      // Nothing is written from here, so nothing needs to stay in view.
      const seen = await scrollThrough(`planned-minimum-${language}`, '.agent-planned-content .preview-main', (measured) => {
        assert.deepEqual(measured.stuck, []);
      });
      const [boundary, exits] = await placed(['.agent-planned-content .approval-boundary', '.agent-planned-content .approval-exits']);
      assert.ok(inView(boundary, seen.window) && inView(exits, seen.window), JSON.stringify({ boundary, exits }));
      assert.equal(await app.page.getByRole('button', { name: texts.back }).isVisible(), true);
      assert.deepEqual(await app.page.evaluate(layoutProblems), []);
    });
  }
});
