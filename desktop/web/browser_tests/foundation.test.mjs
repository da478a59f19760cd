// The page's foundation in Chromium: language, theme, sign-in gate and frame, driven through
// the shell's own page-side bridge script (desktop/shell/bridge_page.js) with a fake in place
// of the shell's isolated world and native side.

import assert from 'node:assert/strict';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, beforeEach, describe, it } from 'node:test';
import { launchBrowser, outputDir, startAssetServer } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const SHELL_PAGE_SCRIPT = resolve(here, '../../shell/bridge_page.js');

// What the fake native side answers; each test sets the identity phase it needs.
function nativeState() {
  return {
    phase: 'disconnected',
    connectAnswer: {
      verification_uri: 'https://gitcode.example/login/device',
      short_code: 'WXYZ-2345',
      browser_opened: true,
    },
    calls: [],
  };
}

function commandsOf(state) {
  return {
    identity_status: () => ({
      generation: 1,
      phase: state.phase,
      user_id: null,
      device_id: null,
      expires_at: null,
      revocation_pending: false,
      error_code: null,
    }),
    identity_connect: () => {
      state.phase = 'authorizing';
      return state.connectAnswer;
    },
    identity_disconnect: () => ({ phase: 'disconnected', revocation_pending: false, error_code: null }),
    set_native_language: () => null,
    window_visibility: () => null,
    set_agent_draft_dirty: () => null,
    update_check: () => ({ available: false, current_version: '0.6.1', update: null }),
  };
}

// Stands in for the shell's isolated world: takes the page script's invoke messages, puts
// each call to the server's page-capability gate, and answers the way native code does.
async function installFakeShell(page, origin, state) {
  const commands = commandsOf(state);
  await page.exposeBinding('__lorqFakeWorld', async (_source, text) => {
    const { id, cmd, args } = JSON.parse(text);
    state.calls.push({ cmd, args });
    const gate = await fetch(`${origin}/__bridge/authorize`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: cmd, window: 'main' }),
    }).then((response) => response.json());
    if (gate.error !== undefined) return JSON.stringify({ id, ok: false, value: gate.error });
    const handler = commands[cmd];
    if (handler === undefined) return JSON.stringify({ id, ok: false, value: `Command ${cmd} not found` });
    return JSON.stringify({ id, ok: true, value: (await handler(args)) ?? null });
  });
  await page.addInitScript({ path: SHELL_PAGE_SCRIPT });
  await page.addInitScript(() => {
    window.addEventListener('message', (message) => {
      if (message.source !== window || typeof message.data !== 'string') return;
      if (!message.data.startsWith('lorq-invoke:')) return;
      window.__lorqFakeWorld(message.data.slice('lorq-invoke:'.length)).then((reply) =>
        window.postMessage(`lorq-reply:${reply}`, '*'),
      );
    });
  });
}

describe('page foundation in Chromium', () => {
  let server;
  let browser;
  let page;
  let state;

  before(async () => {
    server = await startAssetServer();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  beforeEach(async () => {
    state = nativeState();
    await page?.close();
    page = await browser.context.newPage();
    // A page in the background gets no animation frames.
    await page.bringToFront();
    // Records the theme of the first frame the page could paint. (A test that installs the
    // fake clock loses this probe: the fake's animation frames are not the browser's.)
    await page.addInitScript(() => {
      requestAnimationFrame(() => {
        window.__firstFrameTheme = document.documentElement.dataset.theme ?? null;
      });
    });
    await installFakeShell(page, server.origin, state);
    await page.goto(`${server.origin}/`, { waitUntil: 'load' });
    await page.evaluate(() => window.localStorage.clear());
    await page.reload({ waitUntil: 'load' });
    await page.locator('.topbar h1').waitFor();
  });

  // Lets the entry animations finish before a screenshot.
  const settle = () => page.waitForTimeout(400);
  const gate = () => page.getByRole('dialog', { name: /GitCode/ });
  const navNames = () => page.locator('nav .nav-item').evaluateAll((items) => items.map((i) => i.getAttribute('aria-label')));

  it('opens in zh-CN on the router section with the gate while disconnected', async () => {
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
    assert.equal(await page.locator('main').getAttribute('data-section'), 'router');
    assert.equal(await page.locator('.topbar h1').textContent(), '路由控制');
    await gate().waitFor();
    assert.equal(await gate().locator('.signal').textContent(), '需要登录');
    assert.ok(state.calls.some((call) => call.cmd === 'set_native_language' && call.args.language === 'zh-CN'));
    await settle();
    await page.screenshot({ path: join(outputDir(), 'identity-gate.png') });
  });

  it('switches to English: the navigation is retitled and lang is en', async () => {
    await page.evaluate(() => window.localStorage.setItem('lorq-router.language', 'en'));
    await page.reload({ waitUntil: 'load' });
    await page.locator('.topbar h1').waitFor();
    assert.equal(await page.locator('html').getAttribute('lang'), 'en');
    assert.deepEqual(await navNames(), [
      'Router control',
      'Agent configuration',
      'API key',
      'Usage',
      'Chat images',
      'Runtime logs',
      'Settings',
    ]);
    assert.equal(await page.locator('.topbar h1').textContent(), 'Router control');
    assert.ok(state.calls.some((call) => call.cmd === 'set_native_language' && call.args.language === 'en'));
  });

  it('keeps the chosen theme across a reload, from the first frame on', async () => {
    for (const theme of ['dark', 'light', 'warm']) {
      await page.evaluate((value) => window.localStorage.setItem('lorq-router.theme', value), theme);
      await page.reload({ waitUntil: 'load' });
      await page.waitForFunction(() => '__firstFrameTheme' in window);
      const seen = await page.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        scheme: document.documentElement.style.colorScheme,
        firstFrame: window.__firstFrameTheme,
      }));
      assert.deepEqual(seen, { theme, scheme: theme === 'dark' ? 'dark' : 'light', firstFrame: theme });
    }
  });

  it('shows the short code while authorizing', async () => {
    await gate().getByRole('button', { name: '连接 GitCode 账号' }).click();
    const code = gate().locator('.identity-panel__short-code');
    await code.waitFor();
    assert.equal(await code.textContent(), 'WXYZ-2345');
    assert.equal(await gate().locator('.signal').textContent(), '等待浏览器授权');
    assert.match(await gate().locator('.identity-panel__code').textContent(), /核对确认码 WXYZ-2345/);
    await gate().getByRole('button', { name: '取消并重置' }).waitFor();
    await settle();
    await page.screenshot({ path: join(outputDir(), 'identity-gate-authorizing.png') });
  });

  it('hides the gate at the first poll that reports connected', async () => {
    await page.clock.install();
    await page.reload({ waitUntil: 'load' });
    await gate().waitFor();
    state.phase = 'connected';
    await page.clock.runFor(5000);
    await gate().waitFor({ state: 'detached' });
    assert.equal(await page.locator('.identity-backdrop').count(), 0);
  });

  it('draws the frame in each theme', async () => {
    state.phase = 'connected';
    for (const theme of ['warm', 'light', 'dark']) {
      await page.evaluate((value) => window.localStorage.setItem('lorq-router.theme', value), theme);
      await page.reload({ waitUntil: 'load' });
      await page.locator('.topbar h1').waitFor();
      await settle();
      assert.equal(await page.locator('.identity-backdrop').count(), 0);
      const colours = await page.evaluate(() => {
        const body = getComputedStyle(document.body);
        return { paper: body.backgroundColor, ink: body.color };
      });
      const expected = {
        warm: { paper: 'rgb(247, 242, 234)', ink: 'rgb(48, 42, 37)' },
        light: { paper: 'rgb(245, 245, 245)', ink: 'rgb(58, 58, 58)' },
        dark: { paper: 'rgb(26, 23, 20)', ink: 'rgb(243, 235, 226)' },
      }[theme];
      assert.deepEqual(colours, expected);
      await page.screenshot({ path: join(outputDir(), `shell-${theme}.png`) });
    }
  });
});
