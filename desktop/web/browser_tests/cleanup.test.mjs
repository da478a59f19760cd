// The cleanup preview in Chromium at the window's minimum size, in both languages: the box that
// stays in view over the planned content (its write button) covers no more than a quarter of
// the window wherever the plan is scrolled, the plan above it can be read, and the boundary
// with the drift approval and the line naming what changed comes whole below the plan.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { agentEntry, openInLanguage, routerCommands, stuckOverPlan } from './agents_fixture.mjs';
import { openApp, outputDir, shellCommands } from './harness.mjs';
import { LAYOUT_SIZES, layoutProblems } from './layout.mjs';

const HOME = '/home/developer-with-a-long-name/workspace/projects';
const MINIMUM = LAYOUT_SIZES.find((size) => size.name === 'minimum');

// A Claude Code cleanup as long as a real one: every managed variable listed, the user's own
// token and address given back, two settings the user changed kept as theirs.
function claudeCleanupPreview() {
  const path = `${HOME}/.claude/settings.json`;
  return {
    revision_token: 'clean-claude-1',
    agent: 'claude',
    files: [
      {
        agent: 'claude',
        path,
        role: 'settings',
        format: 'json',
        operation: 'replace',
        backup_required: true,
        backup_sensitive: true,
        backup_pattern: `${path}.bak-*`,
      },
    ],
    removed_paths: [
      'env.ANTHROPIC_CUSTOM_MODEL_OPTION',
      'env.ANTHROPIC_CUSTOM_MODEL_OPTION_NAME',
      'env.ANTHROPIC_DEFAULT_HAIKU_MODEL',
      'env.ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME',
      'env.ANTHROPIC_DEFAULT_OPUS_MODEL',
      'env.ANTHROPIC_DEFAULT_OPUS_MODEL_NAME',
    ],
    restored_paths: ['env.ANTHROPIC_AUTH_TOKEN', 'env.ANTHROPIC_BASE_URL'],
    kept_paths: ['env.ANTHROPIC_DEFAULT_SONNET_MODEL', 'env.ANTHROPIC_MODEL'],
    managed_config_drift: true,
    state_change: { path: `${HOME}/.local/share/com.vornelith.lorq-router/agent-model-state.json`, operation: 'replace' },
    state_backup: { path: `${HOME}/.local/share/com.vornelith.lorq-router/agent-model-state.json`, operation: 'backup' },
  };
}

const COMMANDS = {
  ...shellCommands(),
  ...routerCommands(),
  agent_detect: () => ({
    agents: [
      agentEntry(HOME, 'claude', '.claude/settings.json', 'json', { configured: true, cleanup: { managed: true, available: true } }),
      agentEntry(HOME, 'opencode', '.config/opencode/opencode.json', 'json'),
      agentEntry(HOME, 'codex', '.codex/config.toml', 'toml'),
    ],
  }),
  get_credential: () => ({ present: true, fingerprint: 'a1b2', saved_at: '2026-12-15T02:00:00Z' }),
  agent_cleanup_preview: () => claudeCleanupPreview(),
};

describe('the cleanup preview at the minimum size in Chromium', () => {
  let app;

  before(async () => {
    app = await openApp({ commands: COMMANDS });
  });

  after(async () => {
    await app?.close();
  });

  for (const [language, texts] of [
    ['en', { write: 'Back up and clean up', changed: 'Changed since our last write: env.ANTHROPIC_DEFAULT_SONNET_MODEL, env.ANTHROPIC_MODEL.' }],
    ['zh-CN', { write: '备份并清理', changed: '自上次写入以来的改动：env.ANTHROPIC_DEFAULT_SONNET_MODEL, env.ANTHROPIC_MODEL。' }],
  ]) {
    it(`keeps the sticky approval box to a quarter of the window and the plan readable (${language})`, async () => {
      await app.page.setViewportSize({ width: MINIMUM.width, height: MINIMUM.height });
      await openInLanguage(app.page, language);
      await app.page.locator('nav .nav-item').nth(1).click();
      await app.page.locator('#agent-claude-cleanup').click();
      await app.page.locator('.cleanup-removed-paths li').first().waitFor();
      await app.page.waitForTimeout(300);

      // The plan from its top, then part-way, then at its end: the box that stays in view
      // is the one with the write button, never more than a quarter of the window.
      const steps = [0, 0.5, 1];
      for (const step of steps) {
        await app.page.evaluate((fraction) => {
          const area = document.querySelector('.main-scroll');
          area.scrollTop = Math.round((area.scrollHeight - area.clientHeight) * fraction);
        }, step);
        await app.page.waitForTimeout(150);
        await app.page.screenshot({ path: join(outputDir(), `cleanup-minimum-${language}-${step * 100}.png`) });
        const seen = await stuckOverPlan(app.page, '.agent-cleanup', '.cleanup-removed-paths li');
        assert.ok(seen.scrollEnd > 0, 'the plan is longer than the window');
        assert.equal(seen.stuck.length, 1, `one box stays in view: ${JSON.stringify(seen.stuck)}`);
        const [box] = seen.stuck;
        assert.ok(box.height <= seen.window / 4, `at ${step}: the sticky box is ${box.height} px of ${seen.window}`);
        assert.ok(box.top >= 0 && box.bottom <= seen.window, `at ${step}: the sticky box is drawn at ${box.top}..${box.bottom}`);
        const button = app.page.locator('.approval-action').getByRole('button', { name: texts.write });
        assert.equal(await button.count(), 1, 'the box holds the write button');
        if (step === 0) {
          // The plan's first line is above the box, not beneath it.
          assert.ok(seen.firstLine.bottom <= box.top, `the first path (${seen.firstLine.top}..${seen.firstLine.bottom}) is under the box at ${box.top}`);
        }
      }

      // At the end the boundary is there whole, the drift approval with its line under it,
      // and the box has come to rest below them.
      const line = app.page.locator('.cleanup-drift-changed');
      assert.equal(await line.textContent(), texts.changed);
      const order = await app.page.evaluate(() => {
        const bottom = (selector) => document.querySelector(selector).getBoundingClientRect().bottom;
        const top = (selector) => document.querySelector(selector).getBoundingClientRect().top;
        return {
          lineUnderLabel: top('.cleanup-drift-changed') >= bottom('.cleanup-drift-approval') - 1,
          boxUnderBoundary: top('.approval-action') >= bottom('.approval-boundary') - 1,
          boundaryInView: top('.approval-boundary') >= 0 || bottom('.approval-boundary') <= window.innerHeight,
        };
      });
      assert.deepEqual(order, { lineUnderLabel: true, boxUnderBoundary: true, boundaryInView: true });
      assert.deepEqual(await app.page.evaluate(layoutProblems), []);

      // Approved there, the button the box holds writes.
      await app.page.locator('.cleanup-drift-approval input').check();
      assert.equal(await app.page.locator('.approval-action button').isEnabled(), true);
    });
  }
});

// The engine's warnings name backups by their whole paths, which run longer than a card is
// wide at the window's size: they wrap inside the card, as the card's own paths do.
describe('a cleanup warning naming a long backup at the window size in Chromium', () => {
  const DEFAULT = LAYOUT_SIZES.find((size) => size.name === 'default');
  const path = `${HOME}/.claude/settings.json`;
  const backup = `${path}.bak-20261215-101500.000000001-0a1b2c3d4e5f60718293a4b5c6d7e8f9`;
  let app;

  before(async () => {
    const preview = claudeCleanupPreview();
    preview.files[0].warnings = [
      { code: 'origin_unreadable', params: { members: 'env.ANTHROPIC_MODEL', backup } },
      { code: 'pair_in_backup', params: { backup } },
    ];
    app = await openApp({ commands: { ...COMMANDS, agent_cleanup_preview: () => preview } });
  });

  after(async () => {
    await app?.close();
  });

  for (const language of ['en', 'zh-CN']) {
    it(`keeps each warning inside its card (${language})`, async () => {
      await app.page.setViewportSize({ width: DEFAULT.width, height: DEFAULT.height });
      await openInLanguage(app.page, language);
      await app.page.locator('nav .nav-item').nth(1).click();
      await app.page.locator('#agent-claude-cleanup').click();
      await app.page.locator('.effect-card__warning').first().waitFor();
      await app.page.locator('.effect-card__warning').first().scrollIntoViewIfNeeded();
      await app.page.waitForTimeout(300);
      await app.page.screenshot({ path: join(outputDir(), `cleanup-warning-${language}.png`) });
      const seen = await app.page.evaluate(() =>
        [...document.querySelectorAll('.effect-card__warning')].map((warning) => {
          const card = warning.closest('.effect-card').getBoundingClientRect();
          const text = document.createRange();
          text.selectNodeContents(warning);
          const lines = [...text.getClientRects()];
          return {
            text: warning.textContent,
            inside: lines.every((line) => line.left >= card.left - 1 && line.right <= card.right + 1),
            fits: warning.scrollWidth <= warning.clientWidth + 1,
          };
        }),
      );
      assert.equal(seen.length, 2);
      for (const warning of seen) {
        assert.ok(warning.text.includes(backup), `the warning names the whole backup: ${warning.text}`);
        assert.deepEqual({ inside: warning.inside, fits: warning.fits }, { inside: true, fits: true }, warning.text);
      }
      assert.deepEqual(await app.page.evaluate(layoutProblems), []);
    });
  }
});
