// The frame in Chromium: it loads from any path of its origin, its labels fit in both
// languages at the default and the minimum window size, and nothing behind the sign-in gate
// can be reached from the keyboard.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openApp, outputDir, shellCommands } from './harness.mjs';

const SIZES = [
  { name: 'default', width: 1120, height: 760 },
  { name: 'minimum', width: 360, height: 580 },
];

// Texts that must show whole on one line wherever they are drawn.
const ONE_LINE_TEXTS = [
  '.brand-copy strong',
  '.brand-copy span',
  '.nav-label--full',
  '.nav-label--short',
  '.sidebar-collapse__label',
  '.sidebar-foot__status span',
  '.topbar h1',
  '#identity-panel-title',
  '.identity-panel .overline',
  '.identity-panel .signal',
  '.identity-panel button',
];

// The drawn texts of the selectors above that are cut or wrapped.
function misfits(page) {
  return page.evaluate((selectors) => {
    const found = [];
    for (const selector of selectors) {
      for (const element of document.querySelectorAll(selector)) {
        const box = element.getBoundingClientRect();
        if (box.width === 0 || box.height === 0) continue;
        const range = document.createRange();
        range.selectNodeContents(element);
        const lines = new Set([...range.getClientRects()].map((rect) => Math.round(rect.bottom)));
        const cut = element.scrollWidth > element.clientWidth + 1;
        const outside = box.right > window.innerWidth + 0.5 || box.left < -0.5;
        if (cut || lines.size > 1 || outside) {
          found.push(`${selector} "${element.textContent}" lines=${lines.size} cut=${cut} outside=${outside}`);
        }
      }
    }
    return found;
  }, ONE_LINE_TEXTS);
}

describe('frame in Chromium', () => {
  const state = { phase: 'disconnected' };
  let app;

  before(async () => {
    app = await openApp({ commands: shellCommands(state) });
  });

  after(async () => {
    await app?.close();
  });

  async function load(path = '/') {
    await app.page.goto(`${app.origin}${path}`, { waitUntil: 'load' });
    await app.page.locator('.topbar h1').waitFor();
  }

  it('loads from a nested path of its origin', async () => {
    for (const path of ['/router/deep', '/a/b/c/', '/settings']) {
      await load(path);
      assert.equal(await app.page.locator('main').getAttribute('data-section'), 'router', path);
      const styled = await app.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.notEqual(styled, 'rgba(0, 0, 0, 0)', `${path}: the stylesheet is missing`);
    }
  });

  it('fits its labels in both languages at the default and the minimum size', async () => {
    const found = [];
    for (const language of ['en', 'zh-CN']) {
      for (const phase of ['disconnected', 'connected']) {
        for (const collapsed of ['0', '1']) {
          for (const size of SIZES) {
            state.phase = phase;
            await app.page.setViewportSize({ width: size.width, height: size.height });
            await load();
            await app.page.evaluate(
              ([lang, side]) => {
                window.localStorage.setItem('lorq-router.language', lang);
                window.localStorage.setItem('lorq-router.sidebar.collapsed', side);
              },
              [language, collapsed],
            );
            await load();
            if (phase === 'disconnected') await app.page.locator('.identity-panel').waitFor();
            else await app.page.locator('.identity-backdrop').waitFor({ state: 'detached' });
            await app.page.waitForTimeout(350);
            const label = `${language} ${phase} ${collapsed === '1' ? 'collapsed' : 'expanded'} ${size.name}`;
            for (const misfit of await misfits(app.page)) found.push(`${label}: ${misfit}`);
            if (collapsed === '0') {
              const file = `frame-${language}-${phase === 'connected' ? 'shell' : 'gate'}-${size.name}.png`;
              await app.page.screenshot({ path: join(outputDir(), file) });
            }
          }
        }
      }
    }
    await app.page.setViewportSize({ width: 1120, height: 760 });
    assert.deepEqual(found, []);
  });

  it('keeps the keyboard inside the sign-in gate', async () => {
    state.phase = 'disconnected';
    await load();
    await app.page.evaluate(() => window.localStorage.setItem('lorq-router.language', 'en'));
    await load();
    await app.page.locator('.identity-panel').waitFor();
    for (let i = 0; i < 12; i += 1) {
      await app.page.keyboard.press('Tab');
      const where = await app.page.evaluate(() => {
        const active = document.activeElement;
        if (active === null || active === document.body) return 'body';
        return active.closest('.identity-panel') !== null ? 'gate' : active.outerHTML.slice(0, 80);
      });
      assert.ok(where === 'gate' || where === 'body', `Tab ${i + 1} reached ${where}`);
    }
    await app.page.keyboard.press('Shift+Tab');
    await app.page.keyboard.press('Enter');
    assert.equal(await app.page.locator('main').getAttribute('data-section'), 'router');
    assert.equal(await app.page.locator('.topbar h1').textContent(), 'Router control');
    // A click on the sidebar does not reach it either.
    await app.page.locator('.nav-item').nth(6).click({ force: true }).catch(() => undefined);
    assert.equal(await app.page.locator('main').getAttribute('data-section'), 'router');
  });
});
