// The logs and settings sections in Chromium, in both languages, with screenshots.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openApp, outputDir, shellCommands } from './harness.mjs';

const COMMANDS = {
  ...shellCommands(),
  update_check: () => ({
    available: true,
    current_version: '0.6.1',
    update: { version: '0.7.0', notes: '简体中文\n\n修复启动问题。\n\nEnglish\n\nFixes a start problem.', published_at: '2026-12-20T08:00:00Z' },
  }),
  router_listen_config: () => ({ listen_addr: '127.0.0.1:19099', factory_default: '127.0.0.1:19099', overridden: false }),
  poll_snapshot: () => ({ revision: 1, status: { state: 'absent', owner: 'desktop' } }),
  router_cancel_release_observation: () => null,
  router_logs: () => ({ lines: ['router started on 127.0.0.1:19099', 'upstream probe ok token=abc123'] }),
  app_logs: () => ({
    records: [
      { ts: '2026-12-15T10:00:00Z', level: 'info', component: 'router', event: 'router.started', outcome: 'success' },
      { ts: '2026-12-15T10:00:01Z', level: 'warn', component: 'updater', event: 'update.check', outcome: 'failure' },
    ],
  }),
  get_credential: () => ({ present: true, fingerprint: 'a1b2', saved_at: '2026-12-15T02:00:00Z' }),
  apikey_usage: () => ({
    period: '7d',
    as_of: '2026-12-15T02:00:00Z',
    summary: { requests: 1280, prompt_tokens: 2_450_000, completion_tokens: 310_000, cost: 12.3456 },
    quotas: [{ provider: '*', period: 'month', used: 12.35, limit: 50, unit: 'usd', resets_at: '2026-12-31T16:00:00Z' }],
    by_model: [
      { model: 'glm-5', requests: 900, prompt_tokens: 2_000_000, completion_tokens: 250_000, cost: 9.1 },
      { model: 'qwen3-coder', requests: 380, prompt_tokens: 450_000, completion_tokens: 60_000, cost: 3.2456 },
    ],
  }),
  autostart_get: () => ({ enabled: true }),
  component_versions: () => ({ version: '0.6.1', management_protocol: 4, external_router: null }),
  desktop_paths: () => ({
    data_dir: '/home/user/.local/share/com.vornelith.lorq-router',
    log_directory: '/home/user/.local/share/com.vornelith.lorq-router/lorq-router-logs',
    credentials_path: '/home/user/.local/share/com.vornelith.lorq-router/credentials.json',
    can_prepare_for_uninstall: false,
  }),
};

describe('logs and settings sections in Chromium', () => {
  let app;

  before(async () => {
    app = await openApp({ commands: COMMANDS });
  });

  after(async () => {
    await app?.close();
  });

  async function open(language, navIndex) {
    await app.page.evaluate((lang) => window.localStorage.setItem('lorq-router.language', lang), language);
    await app.page.reload({ waitUntil: 'load' });
    await app.page.locator('.identity-backdrop').waitFor({ state: 'detached' });
    await app.page.locator('nav .nav-item').nth(navIndex).click();
  }

  it('shows the redacted router tail and the filtered application records', async () => {
    for (const language of ['en', 'zh-CN']) {
      await open(language, 5);
      await app.page.locator('.log-screen li').first().waitFor();
      const lines = await app.page.locator('.log-screen li').allTextContents();
      assert.deepEqual(lines, ['001router started on 127.0.0.1:19099', '002upstream probe ok token=[REDACTED]']);
      await app.page.screenshot({ path: join(outputDir(), `logs-${language}.png`) });
    }
    await app.page.locator('.logs-filters select').first().selectOption('app');
    await app.page.locator('.logs-filters select').nth(1).selectOption('warn');
    await app.page.waitForFunction(() => document.querySelectorAll('.log-screen li').length === 1);
    assert.match(await app.page.locator('.log-screen li').textContent(), /update\.check failure$/);
  });

  it('shows the update offer and the release history', async () => {
    for (const [language, notes] of [
      ['en', 'Fixes a start problem.'],
      ['zh-CN', '修复启动问题。'],
    ]) {
      await open(language, 6);
      await app.page.locator('.settings-block__update').waitFor();
      assert.equal(await app.page.locator('.settings-block__update-notes p').textContent(), notes);
      await app.page.screenshot({ path: join(outputDir(), `settings-${language}.png`) });
      await app.page.locator('.settings-block__actions .text-button').first().click();
      await app.page.locator('.history-dialog').waitFor();
      assert.deepEqual(await app.page.locator('.changelog-browser__versions strong').allTextContents(), ['v0.7.0', 'v0.6.1']);
      await app.page.screenshot({ path: join(outputDir(), `settings-history-${language}.png`) });
      await app.page.keyboard.press('Escape');
      await app.page.locator('.history-dialog').waitFor({ state: 'detached' });
    }
  });

  it('shows the stored key as its fingerprint and the usage of the key', async () => {
    for (const language of ['en', 'zh-CN']) {
      await open(language, 2);
      await app.page.locator('.apikey-card[data-state="saved"]').waitFor();
      assert.equal(await app.page.locator('.apikey-card__meta dd').first().textContent(), '...a1b2');
      await app.page.screenshot({ path: join(outputDir(), `apikey-${language}.png`) });
      await app.page.locator('nav .nav-item').nth(3).click();
      await app.page.locator('.apikey-usage[data-state="ready"]').waitFor();
      assert.equal(await app.page.locator('.apikey-usage__models tbody th').first().textContent(), 'glm-5');
      await app.page.screenshot({ path: join(outputDir(), `usage-${language}.png`) });
    }
  });
});
