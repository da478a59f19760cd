// Every section in its main states (the Agents' write preview and cleanup among them), at the
// window's default size and at its minimum size, in both languages: no two sibling controls
// overlap, no label or button is cut, no field is narrower than its value (layout.mjs).
// Fixture data at realistic lengths: three Agents with long paths, a 20-model catalog with
// long ids, a long data folder. A screenshot of each state.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  agentEntry,
  codexCleanupPreview,
  codexCleanupWrite,
  codexPreview,
  modelsAnswer,
  openInLanguage,
  routerCommands,
} from './agents_fixture.mjs';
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
  agent_models: () =>
    modelsAnswer(
      MODELS,
      {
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
      { model_config: { version: 1, codex: { model: MODELS[1] } }, unavailable_agents: [] },
    ),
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

const reachOf = (name) => STATES.find(([state]) => state === name)[1];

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

// The window at its minimum size (and the wider sizes beside it): a section opens at its top
// whatever the last one was scrolled to, the usage table fits its card, and an address is
// never broken over two lines.
describe('the narrow window in Chromium', () => {
  const MINIMUM = LAYOUT_SIZES[1];
  // Figures as large as a busy key's month, model ids as long as real catalogs hold.
  const BIG_USAGE = {
    period: '7d',
    as_of: '2026-12-15T02:00:00Z',
    summary: { requests: 2_345_678, prompt_tokens: 1_234_567_890, completion_tokens: 98_765_432, cost: 23_456.789 },
    by_model: MODELS.slice(0, 5).map((model, index) => ({
      model,
      requests: 1_234_567 - index,
      prompt_tokens: 1_200_000_000,
      completion_tokens: 34_567_890,
      cost: 12_345.6789,
    })),
  };
  let app;
  // What the router answers; a test may put it in a failed state.
  const router = { failed: false };
  // The sign-in gate, and the address the enrollment service names (as long as its real one).
  const gate = { phase: 'connected' };
  const VERIFICATION_URI = 'https://enroll.vornelith.example/enroll/native/verify?transaction=0b6f3c52-52a5-4d8c-9d55-8a1f0c2e7d41';

  before(async () => {
    app = await openApp({
      commands: {
        ...COMMANDS,
        identity_status: shellCommands(gate).identity_status,
        identity_connect: () => {
          gate.phase = 'authorizing';
          return { verification_uri: VERIFICATION_URI, short_code: 'WXYZ-2345', browser_opened: true };
        },
        apikey_usage: () => BIG_USAGE,
        router_listen_config: () =>
          router.failed
            ? { listen_addr: '127.0.0.1:19111', factory_default: '127.0.0.1:19099', overridden: true }
            : COMMANDS.router_listen_config(),
        poll_snapshot: () =>
          router.failed
            ? {
                revision: 1,
                status: {
                  state: 'start_failed',
                  owner: 'desktop',
                  listen_addr: '127.0.0.1:19111',
                  last_error: 'listen failed listen_refusal=access_denied on 127.0.0.1:19111',
                  recent_logs: ['bind 127.0.0.1:19111 refused', 'relay probe https://relay.vornelith.example:443/v1/health'],
                },
              }
            : COMMANDS.poll_snapshot(),
      },
    });
  });

  after(async () => {
    await app?.close();
  });

  async function settle() {
    await app.page.locator('.section-placeholder').waitFor({ state: 'detached' });
    await app.page.waitForTimeout(300);
  }

  // Each road: the section scrolled to its end with the wheel, and the section opened next.
  const ROADS = [
    ['agents', 2, 'api-keys'],
    ['usage', 0, 'router'],
    ['settings', 3, 'usage'],
    ['logs', 1, 'agents'],
  ];

  it('opens a section at its top after the one before was scrolled to its end', async () => {
    await app.page.setViewportSize(MINIMUM);
    await openInLanguage(app.page, 'en');
    // Each section once first, as a user has: a section whose code is still loading draws
    // a short stand-in that would bring the scroll back by itself.
    for (let index = 0; index < 7; index += 1) {
      await app.page.locator('nav .nav-item').nth(index).click();
      await settle();
    }
    for (const [from, navIndex, to] of ROADS) {
      await reachOf(from)(app.page);
      await settle();
      const area = app.page.locator('.main-scroll');
      const box = await area.boundingBox();
      await app.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await app.page.mouse.wheel(0, 20_000);
      await app.page.waitForFunction(() => {
        const node = document.querySelector('.main-scroll');
        return node.scrollTop > 0 && node.scrollTop + node.clientHeight >= node.scrollHeight - 1;
      });
      await app.page.locator('nav .nav-item').nth(navIndex).click();
      await app.page.locator(`main[data-section="${to}"]`).waitFor();
      await settle();
      await app.page.screenshot({ path: join(outputDir(), `narrow-opened-${to}-after-${from}.png`) });
      const opened = await app.page.evaluate(() => {
        const node = document.querySelector('.main-scroll');
        const first = [...document.querySelector('.main-scroll__content').children].find(
          (child) => child.getBoundingClientRect().height > 0,
        );
        const top = node.getBoundingClientRect().top + parseFloat(getComputedStyle(node).paddingTop);
        return { scrollTop: node.scrollTop, offset: Math.round(first.getBoundingClientRect().top - top) };
      });
      assert.deepEqual(opened, { scrollTop: 0, offset: 0 }, `${to} after ${from}`);
    }
  });

  // At the minimum size each model is a block with the column's name beside each figure; wider,
  // the four columns stay. Either way nothing reaches past the card.
  const TABLE_SIZES = [
    { ...MINIMUM, blocks: true },
    { width: 700, height: 640, blocks: false },
    { ...LAYOUT_SIZES[0], blocks: false },
  ];

  for (const size of TABLE_SIZES) {
    it(`fits the usage table into its card at ${size.width}x${size.height}`, async () => {
      await app.page.setViewportSize({ width: size.width, height: size.height });
      for (const language of ['en', 'zh-CN']) {
        await openInLanguage(app.page, language);
        await reachOf('usage')(app.page);
        await app.page.locator('.apikey-usage[data-state="ready"]').waitFor();
        await settle();
        await app.page.locator('.apikey-usage__models').scrollIntoViewIfNeeded();
        await app.page.screenshot({ path: join(outputDir(), `narrow-usage-table-${size.width}-${language}.png`) });
        const table = await app.page.evaluate(() => {
          const scroller = document.querySelector('.apikey-usage__table-scroll');
          const card = scroller.closest('.apikey-usage');
          const cardInner = card.getBoundingClientRect().right - card.clientLeft - parseFloat(getComputedStyle(card).paddingRight);
          const columns = [...scroller.querySelectorAll('thead .apikey-usage__sort')].map((button) => button.firstChild.textContent.trim());
          const rows = [...scroller.querySelectorAll('tbody tr:not(.apikey-usage__models-filler)')].map((row) =>
            [...row.querySelectorAll('td')].map((cell) => {
              const label = cell.querySelector('.apikey-usage__cell-label');
              const value = cell.querySelector('.apikey-usage__cell-value');
              const labelBox = label?.getBoundingClientRect();
              const valueBox = value?.getBoundingClientRect();
              const labelShown = labelBox !== undefined && labelBox.width > 0;
              return {
                top: Math.round(cell.getBoundingClientRect().top),
                label: labelShown ? label.textContent : null,
                beside: labelShown && Math.abs(labelBox.top - valueBox.top) < 2 && labelBox.right <= valueBox.left,
              };
            }),
          );
          return {
            overflow: scroller.scrollWidth - scroller.clientWidth,
            pastCard: Math.ceil(scroller.querySelector('table').getBoundingClientRect().right - cardInner),
            columns,
            rows,
          };
        });
        assert.ok(table.overflow <= 0, `${language}: the table scrolls sideways by ${table.overflow} px`);
        assert.ok(table.pastCard <= 0, `${language}: the table reaches ${table.pastCard} px past its card`);
        assert.equal(table.rows.length, 5);
        for (const cells of table.rows) {
          const tops = cells.map((cell) => cell.top);
          if (size.blocks) {
            assert.deepEqual(cells.map((cell) => cell.label), table.columns, `${language}: each figure named by its column`);
            assert.ok(cells.every((cell) => cell.beside), `${language}: the names sit beside the figures`);
            assert.deepEqual([...tops].sort((a, b) => a - b), tops);
            assert.equal(new Set(tops).size, 3, `${language}: one figure a line`);
          } else {
            assert.deepEqual(cells.map((cell) => cell.label), [null, null, null], `${language}: the header names the columns`);
            assert.equal(new Set(tops).size, 1, `${language}: one row a line`);
          }
        }
      }
    });
  }

  it('draws every address whole on a narrow window, in running text as in a readout', async () => {
    await app.page.setViewportSize(MINIMUM);
    router.failed = true;
    try {
      const found = [];
      for (const language of ['en', 'zh-CN']) {
        await openInLanguage(app.page, language);
        await app.page.locator('.failure-guidance').waitFor();
        await app.page.locator('.failure-diagnostics summary').click();
        await settle();
        // The whole section, screen by screen: the check looks at what is drawn.
        const height = await app.page.evaluate(() => document.querySelector('.main-scroll').scrollHeight);
        for (let y = 0; y < height; y += 500) {
          await app.page.evaluate((top) => {
            document.querySelector('.main-scroll').scrollTop = top;
          }, y);
          await app.page.screenshot({ path: join(outputDir(), `narrow-router-failed-${language}-${y}.png`) });
        }
        for (const problem of await app.page.evaluate(layoutProblems)) found.push(`${language}: ${problem}`);
        const readout = await app.page.evaluate(() => {
          const value = [...document.querySelectorAll('.readout-grid dd')].find((node) => node.textContent.startsWith('127.'));
          const range = document.createRange();
          range.selectNodeContents(value);
          const lines = new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.bottom)));
          const box = value.querySelector('[title]') ?? value;
          return { text: value.textContent, lines: lines.size, cut: box.scrollWidth > box.clientWidth };
        });
        assert.deepEqual(readout, { text: '127.0.0.1:19111', lines: 1, cut: false }, language);
      }
      assert.deepEqual(found, []);
    } finally {
      router.failed = false;
    }
  });

  it('cuts an address too long for its line with an ellipsis, and holds it whole in its title', async () => {
    await app.page.setViewportSize(MINIMUM);
    gate.phase = 'disconnected';
    try {
      await app.page.evaluate(() => window.localStorage.setItem('lorq-router.language', 'en'));
      await app.page.reload({ waitUntil: 'load' });
      await app.page.getByRole('button', { name: 'Connect GitCode account' }).click();
      const uri = app.page.locator('.identity-panel__uri');
      await uri.waitFor();
      await app.page.screenshot({ path: join(outputDir(), 'narrow-identity-gate-uri.png') });
      const shown = await uri.evaluate((code) => {
        const node = code.querySelector('[title]') ?? code;
        const range = document.createRange();
        range.selectNodeContents(node);
        const lines = new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.bottom)));
        const box = node.getBoundingClientRect();
        const holder = node.closest('.identity-panel__code').getBoundingClientRect();
        return {
          lines: lines.size,
          cut: node.scrollWidth > node.clientWidth,
          ellipsis: getComputedStyle(node).textOverflow,
          inside: box.right <= holder.right,
          title: node.title,
          text: node.textContent,
        };
      });
      assert.deepEqual(shown, { lines: 1, cut: true, ellipsis: 'ellipsis', inside: true, title: VERIFICATION_URI, text: VERIFICATION_URI });
    } finally {
      gate.phase = 'connected';
    }
  });
});

// Claude Code's settings kept as a link into a dotfiles folder, by a long path without a
// space or a hyphen: where the link points, said in the card, in the panel and beside the
// planned content, wraps inside its card at the window's minimum and default sizes, and
// nothing on the page scrolls sideways.
describe('a link\'s note in Chromium', () => {
  // No space and no hyphen in its last 80 characters: nothing a line may break at.
  const TARGET = `${HOME}/dotfiles/claude_code/settings_shared_by_the_whole_team_on_every_machine_of_theirs.json`;
  const linked = {
    role: 'config',
    path: `${HOME}/.claude/settings.json`,
    format: 'json',
    exists: true,
    reasons: ['linked'],
    link_target: TARGET,
  };
  let app;

  before(async () => {
    app = await openApp({
      commands: {
        ...COMMANDS,
        agent_detect: () => ({
          agents: [
            agentEntry(HOME, 'claude', '.claude/settings.json', 'json', {
              writable: false,
              recovery: { eligible: false, reasons: ['linked'], files: [linked] },
            }),
            agentEntry(HOME, 'opencode', '.config/opencode/opencode.json', 'json'),
            agentEntry(HOME, 'codex', '.codex/config.toml', 'toml'),
          ],
        }),
        agent_models: () => ({
          ...COMMANDS.agent_models(),
          existing: { model_config: { version: 1, claude: { primary: { model: MODELS[1] } } }, unavailable_models: {}, drifted_agents: [] },
        }),
        agent_render: ({ request }) => ({
          model_config: request.model_config,
          fragments: [
            {
              agent: 'claude',
              role: 'config',
              path: `${HOME}/.claude/settings.json`,
              format: 'json',
              content: `{"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099","ANTHROPIC_MODEL":"${MODELS[1]}"}}`,
            },
          ],
        }),
      },
    });
  });

  after(async () => {
    await app?.close();
  });

  // How far the page and each card holding a link's note reach past their boxes, and how far
  // each note's text reaches past its card's content box (0 or less: it fits).
  const fit = () =>
    app.page.evaluate(() => {
      const root = document.documentElement;
      const scroller = document.querySelector('.main-scroll');
      const notes = [...document.querySelectorAll('.agent-card__link-note')].filter((note) => note.getBoundingClientRect().width > 0);
      return {
        page: root.scrollWidth - root.clientWidth,
        scroller: scroller.scrollWidth - scroller.clientWidth,
        notes: notes.map((note) => {
          const card = note.closest('.agent-card, .agent-panel__state, .agent-planned-content');
          const style = getComputedStyle(card);
          const inner = card.getBoundingClientRect().right - card.clientLeft - parseFloat(style.paddingRight);
          // The drawn text, which may run past the note's own box.
          const range = document.createRange();
          range.selectNodeContents(note);
          const right = Math.max(...[...range.getClientRects()].map((rect) => rect.right));
          return {
            card: card.className,
            // A pixel's rounding is no overflow.
            sideways: Math.max(card.scrollWidth - card.clientWidth, note.scrollWidth - note.clientWidth) - 1,
            past: Math.floor(right - inner) - 1,
          };
        }),
      };
    });

  for (const size of LAYOUT_SIZES) {
    for (const language of ['en', 'zh-CN']) {
      it(`wraps where the link points inside its card at ${size.width}x${size.height} in ${language}`, async () => {
        await app.page.setViewportSize({ width: size.width, height: size.height });
        await openInLanguage(app.page, language);
        const found = [];
        const check = async (state, cards) => {
          await app.page.waitForTimeout(300);
          // The note in the screenshot: the section is scrolled to it.
          await app.page.locator('.agent-card__link-note').first().scrollIntoViewIfNeeded();
          await app.page.screenshot({ path: join(outputDir(), `link-note-${size.width}-${language}-${state}.png`), fullPage: true });
          const measured = await fit();
          if (measured.page > 0) found.push(`${state}: the page scrolls sideways by ${measured.page} px`);
          if (measured.scroller > 0) found.push(`${state}: the section scrolls sideways by ${measured.scroller} px`);
          if (measured.notes.length !== cards) found.push(`${state}: ${measured.notes.length} notes shown, not ${cards}`);
          for (const note of measured.notes) {
            if (note.sideways > 0) found.push(`${state}: ${note.card} scrolls sideways by ${note.sideways} px`);
            if (note.past > 0) found.push(`${state}: the note reaches ${note.past} px past ${note.card}`);
          }
          for (const problem of await app.page.evaluate(layoutProblems)) found.push(`${state}: ${problem}`);
        };
        await app.page.locator('nav .nav-item').nth(1).click();
        await app.page.locator('.agent-card').nth(2).waitFor();
        await check('overview', 1);
        await app.page.locator('#agent-claude-action').click();
        const show = app.page.locator('.agent-panel__state--idle button');
        await show.waitFor();
        await check('panel', 1);
        await show.click();
        await app.page.locator('.agent-planned-content').waitFor();
        await check('planned', 1);
        assert.deepEqual(found, []);
      });
    }
  }
});

// What an action says lands where the user is looking: at the window's default size, an
// export's failure and the saved file's path beside the Export button pressed at the foot
// of the window, an import's file or failure beside the Import button, the log bundle's
// path or failure beside its Export button in Router and at the foot of Logs, the copied
// stop command's notice beside its button at the end of a long list (at the minimum size
// too), and the release page's failure beside its button.
describe('what an action says is in view in Chromium', () => {
  const SAVED = `${HOME}/Documents/VornelithRouter-model-config.json`;
  const BUNDLE = `${HOME}/Documents/vornelith-router-diagnostics-20261215-101500.zip`;
  const IMPORTED = { version: 1, opencode: { default_model: MODELS[1], models: { [MODELS[1]]: {} } } };
  const SERVICES = Array.from({ length: 8 }, (_, index) => `relay-worker-${index + 1}.service`);
  const answers = {
    save: () => Promise.reject({ code: 'EXPORT_FAILED', message: 'cannot write the exported file' }),
    import: () => IMPORTED,
    bundle: () => BUNDLE,
    occupied: false,
  };
  let app;

  before(async () => {
    app = await openApp({
      commands: {
        ...COMMANDS,
        agent_model_config_export: () => '{"opencode":{"default_model":"x"},"version":1}',
        agent_model_config_save: () => answers.save(),
        agent_model_config_open: () => ({ name: 'VornelithRouter-model-config.json', content: JSON.stringify(IMPORTED) }),
        agent_model_config_import: () => answers.import(),
        export_support_bundle: () => answers.bundle(),
        clipboard_write_text: () => null,
        open_github_releases: () => Promise.reject({ code: 'OPEN_FAILED', message: 'no browser' }),
        // A port held by one of several services of the user's systemd.
        poll_snapshot: () =>
          answers.occupied
            ? { revision: 1, status: { state: 'unknown_occupant', listen_addr: '127.0.0.1:19099' } }
            : COMMANDS.poll_snapshot(),
        router_inspect_occupant: () => ({
          pid: 900,
          verification_mode: 'verified_identity',
          process_name: 'relay',
          executable: '/usr/bin/relay',
          listen_addr: '127.0.0.1:19099',
          recovery: { action: 'manual_stop_required', reason: 'service_managed' },
          supervisor: { kind: 'systemd_user', scope: 'user', identifiers: SERVICES },
        }),
      },
    });
    await app.page.setViewportSize(LAYOUT_SIZES[0]);
  });

  after(async () => {
    await app?.close();
  });

  // The box of the element holding `text`, with the window's height.
  const boxOf = (text) =>
    app.page.evaluate((wanted) => {
      const holder = [...document.querySelectorAll('main p, main [role="status"], main [role="alert"]')].find((node) =>
        node.textContent.includes(wanted),
      );
      const box = holder?.getBoundingClientRect();
      return box === undefined ? null : { top: box.top, bottom: box.bottom, height: window.innerHeight };
    }, text);
  // Within a pixel: a box brought into view may end a fraction of one past the window's edge.
  const inView = (box) => box !== null && box.top >= -1 && box.bottom <= box.height + 1;
  // The section scrolled so that `locator` sits at the foot of the window, as after the user
  // scrolled down to it; or as near as the section scrolls (a button near its top or end).
  const toFoot = async (locator) => {
    const clamped = await locator.evaluate((node) => {
      const area = document.querySelector('.main-scroll');
      const wanted = area.scrollTop + node.getBoundingClientRect().bottom - window.innerHeight + 8;
      area.scrollTop = wanted;
      return Math.abs(area.scrollTop - wanted) > 1;
    });
    const box = await locator.boundingBox();
    const height = app.page.viewportSize().height;
    assert.ok(clamped || box.y + box.height > height - 60, `the control sits at ${box.y} of ${height}`);
  };
  // Waits for `text` and finds it drawn inside the window; a screenshot as `name`.
  const shownInView = async (text, name) => {
    await app.page.getByText(text, { exact: false }).first().waitFor();
    await app.page.waitForTimeout(300);
    await app.page.screenshot({ path: join(outputDir(), `in-view-${name}.png`) });
    const box = await boxOf(text);
    assert.ok(inView(box), `${name}: "${text}" is drawn at ${JSON.stringify(box)}`);
  };

  for (const [language, texts] of [
    [
      'en',
      {
        import: 'Import canonical config',
        imported: 'Canonical config imported from VornelithRouter-model-config.json into the draft',
        importFailed: 'Import failed: The model gpt-retired (/opencode/models) is not in the model catalog of your API key.',
        bundle: 'Export log bundle',
        bundleSaved: `Log bundle exported to ${BUNDLE}`,
        bundleFailed: `Could not save ${BUNDLE}: the disk is full. Free some space or choose another disk.`,
        copy: 'Copy command',
        copied: 'Command copied',
      },
    ],
    [
      'zh-CN',
      {
        import: '导入规范配置',
        imported: '已从 VornelithRouter-model-config.json 导入规范配置',
        importFailed: '导入失败：模型 gpt-retired（/opencode/models）不在你的 API key 可用的模型目录中。',
        bundle: '导出日志包',
        bundleSaved: `日志包已导出到 ${BUNDLE}`,
        bundleFailed: `无法保存 ${BUNDLE}：磁盘空间已满。请释放空间或选择其他磁盘。`,
        copy: '复制命令',
        copied: '命令已复制',
      },
    ],
  ]) {
    it(`shows an import's and a log bundle's outcome beside their buttons (${language})`, async () => {
      for (const size of [LAYOUT_SIZES[1], LAYOUT_SIZES[0]]) {
        await app.page.setViewportSize({ width: size.width, height: size.height });
        await openInLanguage(app.page, language);
        for (const [section, reach, exporter] of [
          ['router', reachOf('router'), () => app.page.getByRole('button', { name: texts.bundle, exact: true })],
          ['logs', reachOf('logs'), () => app.page.locator('.logs-actions').getByRole('button', { name: texts.bundle, exact: true })],
        ]) {
          const shot = `${language}-${size.width}-${section}-bundle`;
          await reach(app.page);
          await app.page.locator('.section-placeholder').waitFor({ state: 'detached' });
          await toFoot(exporter());
          answers.bundle = () =>
            Promise.reject({ code: 'EXPORT_FAILED', message: 'cannot write support bundle', details: { path: BUNDLE, rule: 'file_no_space' } });
          await exporter().click();
          await shownInView(texts.bundleFailed, `${shot}-failed`);
          await toFoot(exporter());
          answers.bundle = () => BUNDLE;
          await exporter().click();
          await shownInView(texts.bundleSaved, `${shot}-saved`);
          assert.deepEqual(await app.page.evaluate(layoutProblems), []);
        }
      }

      // The import last: the draft it leaves would ask before the section is left.
      await reachOf('agents-opencode')(app.page);
      await app.page.locator('.section-placeholder').waitFor({ state: 'detached' });
      const importer = app.page.getByRole('button', { name: texts.import, exact: true });
      await toFoot(importer);
      answers.import = () => Promise.reject({
        code: 'MODEL_CONFIG_INVALID',
        message: 'Agent model configuration is invalid',
        details: { path: '/opencode/models', rule: 'catalog_model' },
        params: { model: 'gpt-retired' },
      });
      await importer.click();
      await shownInView(texts.importFailed, `${language}-import-failed`);
      await toFoot(importer);
      answers.import = () => IMPORTED;
      await importer.click();
      await shownInView(texts.imported, `${language}-imported`);
      assert.deepEqual(await app.page.evaluate(layoutProblems), []);
    });

    for (const size of LAYOUT_SIZES) {
      it(`shows a copied stop command's notice beside its button at ${size.width}x${size.height} (${language})`, async () => {
        await app.page.setViewportSize({ width: size.width, height: size.height });
        answers.occupied = true;
        try {
          await openInLanguage(app.page, language);
          await reachOf('router')(app.page);
          const last = app.page.locator('.occupant-command').last().getByRole('button', { name: texts.copy });
          await last.waitFor();
          await toFoot(last);
          await last.click();
          await shownInView(texts.copied, `${language}-${size.width}-command-copied`);
          // In the item of the command copied.
          const item = await app.page.locator('.occupant-copy-result').evaluate((node) => node.closest('li')?.querySelector('strong')?.textContent);
          assert.equal(item, SERVICES.at(-1));
        } finally {
          answers.occupied = false;
        }
      });
    }
  }

  for (const [language, texts] of [
    ['en', { export: 'Export canonical config', failed: `Export failed: Could not save ${SAVED}: you have no permission to write there. Choose another folder.`, saved: `Canonical config exported to ${SAVED}`, github: 'View releases on GitHub', githubFailed: 'The GitHub releases page could not be opened.' }],
    ['zh-CN', { export: '导出规范配置', failed: `导出失败：无法保存 ${SAVED}：你没有在该位置写入的权限。请选择其他文件夹。`, saved: `规范配置已导出到 ${SAVED}`, github: '在 GitHub 上查看发布', githubFailed: '无法打开 GitHub 发布页' }],
  ]) {
    it(`shows an export's outcome beside its button and the release page's failure beside its own (${language})`, async () => {
      await app.page.setViewportSize(LAYOUT_SIZES[0]);
      await openInLanguage(app.page, language);
      await reachOf('agents-opencode')(app.page);
      await app.page.locator('.section-placeholder').waitFor({ state: 'detached' });
      const exporter = app.page.getByRole('button', { name: texts.export, exact: true });
      // The Export button at the foot of the window, as after scrolling down to it.
      await exporter.evaluate((button) => {
        const area = document.querySelector('.main-scroll');
        area.scrollTop += button.getBoundingClientRect().bottom - window.innerHeight + 8;
      });
      const before = await exporter.boundingBox();
      assert.ok(before.y + before.height > LAYOUT_SIZES[0].height - 60, `the Export button sits at ${before.y}`);

      answers.save = () =>
        Promise.reject({
          code: 'EXPORT_FAILED',
          message: 'cannot write the exported file',
          details: { path: SAVED, rule: 'file_no_permission' },
        });
      await exporter.click();
      await app.page.getByText(texts.failed).waitFor();
      await app.page.waitForTimeout(300);
      await app.page.screenshot({ path: join(outputDir(), `in-view-${language}-export-failed.png`) });
      const failed = await boxOf(texts.failed);
      assert.ok(inView(failed), `the failure is drawn at ${JSON.stringify(failed)}`);

      answers.save = () => SAVED;
      await exporter.click();
      await app.page.getByText(texts.saved).waitFor();
      await app.page.waitForTimeout(300);
      await app.page.screenshot({ path: join(outputDir(), `in-view-${language}-export-saved.png`) });
      const saved = await boxOf(texts.saved);
      assert.ok(inView(saved), `the saved path is drawn at ${JSON.stringify(saved)}`);
      assert.equal(await app.page.getByText(texts.failed).count(), 0);
      const problems = await app.page.evaluate(layoutProblems);
      assert.deepEqual(problems, []);

      await reachOf('settings')(app.page);
      await app.page.locator('.section-placeholder').waitFor({ state: 'detached' });
      await app.page.getByRole('button', { name: texts.github }).click();
      await app.page.getByText(texts.githubFailed).waitFor();
      await app.page.waitForTimeout(300);
      await app.page.screenshot({ path: join(outputDir(), `in-view-${language}-github-failed.png`) });
      const github = await boxOf(texts.githubFailed);
      assert.ok(inView(github), `the release page's failure is drawn at ${JSON.stringify(github)}`);
    });
  }
});
