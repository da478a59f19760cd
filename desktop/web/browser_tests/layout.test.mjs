// Every section in its main states (the Agents' write preview and cleanup among them), at the
// window's default size and at its minimum size, in both languages: no two sibling controls
// overlap, no label or button is cut, no field is narrower than its value (layout.mjs).
// Fixture data at realistic lengths: three Agents with long paths, a 20-model catalog with
// long ids, a long data folder. A screenshot of each state.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { agentEntry, codexCleanupPreview, codexCleanupWrite, codexPreview, openInLanguage, routerCommands } from './agents_fixture.mjs';
import { openApp, outputDir, shellCommands } from './harness.mjs';
import { contrastProblems, hoverTargets } from './contrast.mjs';
import { LAYOUT_SIZES, layoutProblems } from './layout.mjs';

const HOME = '/home/developer-with-a-long-name/workspace/projects';
const DATA = `${HOME}/.local/share/com.vornelith.lorq-router`;
// Ids as long as real catalogs hold ("anthropic/claude-sonnet-4-5-20250929").
const MODELS = Array.from({ length: 20 }, (_, index) =>
  index % 3 === 0 ? `vendor${index}/claude-sonnet-4-5-2025092${index % 10}` : `qwen3-coder-${index}-instruct`,
);
const LONG_MODEL = MODELS[0];

const COMMANDS = {
  ...shellCommands(),
  ...routerCommands(),
  agent_detect: () => ({
    agents: [
      agentEntry(HOME, 'claude', '.claude/settings.json', 'json', { configured: true, cleanup: { managed: true, available: true } }),
      agentEntry(HOME, 'opencode', '.config/opencode/opencode.json', 'json'),
      agentEntry(HOME, 'codex', '.codex/config.toml', 'toml', { configured: true, cleanup: { managed: true, available: true } }),
    ],
  }),
  get_credential: () => ({ present: true, fingerprint: 'a1b2', saved_at: '2026-12-15T02:00:00Z' }),
  agent_models: () => ({
    flow_id: '0b6f3c52-52a5-4d8c-9d55-000000000001',
    models: MODELS,
    catalog_token: 'catalog-token',
    router_base_url: 'http://127.0.0.1:19099',
    api_base_url: 'http://127.0.0.1:19099/v1',
    existing: {
      model_config: {
        version: 1,
        opencode: {
          default_model: LONG_MODEL,
          models: { [LONG_MODEL]: { limit: { context: 1048576, output: 131072 } }, [MODELS[1]]: {}, [MODELS[2]]: {} },
        },
      },
      unavailable_models: {},
      drifted_agents: [],
    },
    preset: { model_config: { version: 1, codex: { model: MODELS[1] } }, unavailable_agents: [] },
  }),
  agent_preview: ({ request }) => codexPreview(HOME, request),
  agent_cleanup_preview: () => codexCleanupPreview(HOME, true),
  agent_cleanup_write: () => codexCleanupWrite(HOME),
  workbench_readiness: () => ({
    ready: true,
    has_credential: true,
    router_trusted: true,
    health_ok: true,
    store_corrupt: false,
    store_incompatible: false,
    chat_models: MODELS.filter((id) => !id.includes('/')),
    image_models: [{ id: LONG_MODEL, display_name: LONG_MODEL, verified_edit: false, allowed: true }],
    can_submit: true,
    reason: null,
    busy: false,
  }),
  workbench_list: () => ({
    selected_conversation_id: 'c_1',
    conversations: [
      {
        id: 'c_1',
        title: 'An isometric illustration of a continuous delivery pipeline with many stages',
        updated_at: '2026-12-15T10:05:00+00:00',
        message_ids: [],
        selected_chat_model: MODELS[1],
        selected_image_model: LONG_MODEL,
        selected_size: '1792x1024',
      },
    ],
    messages: [],
    jobs: [],
    assets: [],
  }),
  router_logs: () => ({ lines: [`router started on 127.0.0.1:19099 with data in ${DATA}`] }),
  app_logs: () => ({ records: [{ ts: '2026-12-15T10:00:00Z', level: 'info', component: 'router', event: 'router.started', outcome: 'success' }] }),
  apikey_usage: () => ({
    period: '7d',
    as_of: '2026-12-15T02:00:00Z',
    summary: { requests: 1280, prompt_tokens: 2_450_000, completion_tokens: 310_000, cost: 12.3456 },
    quotas: [{ provider: '*', period: 'month', used: 12.35, limit: 50, unit: 'usd', resets_at: '2026-12-31T16:00:00Z' }],
    by_model: MODELS.slice(0, 5).map((model, index) => ({ model, requests: 100 + index, prompt_tokens: 20_000, completion_tokens: 3000, cost: 1.5 })),
  }),
  autostart_get: () => ({ enabled: true }),
  component_versions: () => ({ version: '0.6.1', management_protocol: 4, external_router: null }),
  desktop_paths: () => ({
    data_dir: DATA,
    log_directory: `${DATA}/lorq-router-logs`,
    credentials_path: `${DATA}/credentials.json`,
    can_prepare_for_uninstall: false,
  }),
};

// Each state: its name and how to reach it from a fresh page.
const STATES = [
  ['router', (page) => page.locator('nav .nav-item').nth(0).click()],
  ['agents', async (page) => {
    await page.locator('nav .nav-item').nth(1).click();
    await page.locator('.agent-card').nth(2).waitFor();
  }],
  ['agents-opencode', async (page) => {
    await page.locator('nav .nav-item').nth(1).click();
    await page.locator('#agent-opencode-action').click();
    await page.locator('.model-agent-panel').waitFor();
    await page.locator('.model-settings summary').first().click();
  }],
  // The preview of a Codex write with its approval box over the fragments.
  ['agents-preview', async (page) => {
    await page.locator('nav .nav-item').nth(1).click();
    await page.locator('#agent-codex-action').click();
    await page.locator('.model-agent-panel').waitFor();
    await page.locator('.model-agent-panel select').first().selectOption(MODELS[4]);
    await page.locator('.agent-panel__state--idle button').click();
    await page.locator('.agent-panel__preview').waitFor();
    await page.locator('label.approval-check input').first().check();
  }],
  // The cleanup's preview with the drift approval and its confirming button, then its result.
  ['agents-cleanup', async (page) => {
    await page.locator('nav .nav-item').nth(1).click();
    await page.locator('#agent-codex-cleanup').click();
    await page.locator('.cleanup-drift-approval input').first().check();
  }],
  ['agents-cleanup-result', async (page) => {
    await page.locator('nav .nav-item').nth(1).click();
    await page.locator('#agent-codex-cleanup').click();
    await page.locator('.cleanup-drift-approval input').first().check();
    await page.locator('.cleanup-approval-rail .control-button--danger').click();
    await page.locator('.cleanup-results').waitFor();
  }],
  ['api-keys', (page) => page.locator('nav .nav-item').nth(2).click()],
  ['usage', (page) => page.locator('nav .nav-item').nth(3).click()],
  ['images', async (page) => {
    await page.locator('nav .nav-item').nth(4).click();
    await page.locator('.images-composer textarea').waitFor();
  }],
  ['logs', (page) => page.locator('nav .nav-item').nth(5).click()],
  ['settings', (page) => page.locator('nav .nav-item').nth(6).click()],
];

describe('layout of every section in Chromium', () => {
  let app;

  before(async () => {
    app = await openApp({ commands: COMMANDS });
  });

  after(async () => {
    await app?.close();
  });

  for (const size of LAYOUT_SIZES) {
    for (const language of ['zh-CN', 'en']) {
      it(`holds at ${size.width}x${size.height} in ${language}`, async () => {
        await app.page.setViewportSize({ width: size.width, height: size.height });
        const found = [];
        for (const [state, reach] of STATES) {
          await openInLanguage(app.page, language);
          await reach(app.page);
          await app.page.locator('.section-placeholder').waitFor({ state: 'detached' });
          await app.page.waitForTimeout(300);
          await app.page.screenshot({ path: join(outputDir(), `layout-${size.name}-${language}-${state}.png`), fullPage: true });
          for (const problem of await app.page.evaluate(layoutProblems)) found.push(`${state}: ${problem}`);
        }
        assert.deepEqual(found, []);
      });
    }
  }
});

// Every text against what it is drawn on, in each theme: at rest, and each kind of control
// under the pointer (hover). Selected and disabled looks are among the states' own.
describe('contrast of every text in Chromium', () => {
  let app;

  before(async () => {
    app = await openApp({ commands: COMMANDS });
    await app.page.setViewportSize(LAYOUT_SIZES[0]);
  });

  after(async () => {
    await app?.close();
  });

  for (const theme of ['warm', 'light', 'dark']) {
    it(`meets AA in the ${theme} theme`, async () => {
      const found = new Set();
      for (const [state, reach] of STATES) {
        await app.page.evaluate((name) => window.localStorage.setItem('lorq-router.theme', name), theme);
        await openInLanguage(app.page, 'en');
        await reach(app.page);
        await app.page.locator('.section-placeholder').waitFor({ state: 'detached' });
        await app.page.waitForTimeout(200);
        for (const problem of await app.page.evaluate(contrastProblems, null)) found.add(`${state}: ${problem}`);
        for (const target of await app.page.evaluate(hoverTargets)) {
          try {
            await app.page.hover(target, { timeout: 500 });
          } catch {
            continue; // covered or out of reach: no pointer gets there either
          }
          await app.page.waitForTimeout(150);
          for (const problem of await app.page.evaluate(contrastProblems, target)) found.add(`${state} (hover): ${problem}`);
        }
        await app.page.mouse.move(0, 0);
      }
      assert.deepEqual([...found], []);
    });
  }
});
