// The router section in Chromium: snapshots pushed by the fake native side, start and stop
// from the page, the failure guide; screenshots in both languages.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openApp, outputDir, shellCommands } from './harness.mjs';

function routerNative() {
  const native = { revision: 1, status: { state: 'absent', owner: 'desktop', listen_addr: '127.0.0.1:19099' }, health: null };
  native.snapshot = () => ({
    revision: native.revision,
    status: native.status,
    ...(native.health !== null && { health: native.health }),
  });
  native.commands = {
    ...shellCommands(),
    router_listen_config: () => ({ listen_addr: '127.0.0.1:19099', factory_default: '127.0.0.1:19099', overridden: false }),
    poll_snapshot: () => native.snapshot(),
    router_cancel_release_observation: () => null,
    router_start: () => {
      native.revision += 1;
      native.status = { state: 'desktop_owned', owner: 'desktop', listen_addr: '127.0.0.1:19099' };
      native.health = { status: 'ok', checked_at: new Date().toISOString() };
      return native.status;
    },
    router_inspect_occupant: () => ({
      pid: 4242,
      verification_mode: 'verified_identity',
      process_name: 'python3',
      executable: '/usr/bin/python3',
      listen_addr: '127.0.0.1:19099',
      recovery: { action: 'force_terminate' },
      confirmation_token: 'tok-1',
      expires_at: new Date(Date.now() + 30_000).toISOString(),
    }),
    router_stop: () => {
      native.revision += 1;
      native.status = { state: 'absent', owner: 'desktop', listen_addr: '127.0.0.1:19099' };
      native.health = null;
      return native.status;
    },
  };
  return native;
}

describe('router section in Chromium', () => {
  const native = routerNative();
  let app;

  before(async () => {
    app = await openApp({ commands: native.commands });
  });

  after(async () => {
    await app?.close();
  });

  const headline = () => app.page.locator('#router-state-heading').textContent();

  async function show(language) {
    await app.page.evaluate((lang) => window.localStorage.setItem('lorq-router.language', lang), language);
    await app.page.reload({ waitUntil: 'load' });
    await app.page.locator('#router-state-heading').waitFor();
    await app.page.locator('.identity-backdrop').waitFor({ state: 'detached' });
  }

  it('starts and stops the router from the page', async () => {
    await show('en');
    assert.equal(await headline(), 'Router is stopped');
    await app.page.getByRole('button', { name: 'Start router' }).click();
    await app.page.getByRole('heading', { name: 'Router is healthy' }).waitFor();
    assert.equal(await app.page.locator('.traffic-light').getAttribute('data-state'), 'green');
    assert.ok(app.bridge.calls.some((call) => call.cmd === 'router_start' && call.args.owner === 'desktop'));
    await app.page.screenshot({ path: join(outputDir(), 'router-en-healthy.png'), fullPage: true });
    await app.page.getByRole('button', { name: 'Stop router' }).click();
    await app.page.getByRole('heading', { name: 'Router is stopped' }).waitFor();
  });

  it('follows pushed snapshots and shows the failure guide in both languages', async () => {
    for (const [language, title] of [
      ['en', 'Local port is reserved by Windows'],
      ['zh-CN', '本地端口被系统保留'],
    ]) {
      native.revision += 1;
      native.status = { state: 'absent', owner: 'desktop', listen_addr: '127.0.0.1:19099' };
      await show(language);
      native.revision += 1;
      native.status = {
        state: 'start_failed',
        owner: 'desktop',
        listen_addr: '127.0.0.1:19099',
        last_error: 'listen failed listen_refusal=access_denied',
        recent_logs: ['bind 127.0.0.1:19099', 'Authorization: Bearer abc.def'],
      };
      await app.bridge.emit('router-poll-snapshot', native.snapshot());
      await app.page.getByRole('heading', { name: title }).waitFor();
      await app.page.locator('.failure-diagnostics summary').click();
      const logs = await app.page.locator('.failure-diagnostics__body ol').textContent();
      assert.ok(!logs.includes('abc.def'), logs);
      await app.page.screenshot({ path: join(outputDir(), `router-${language}-failed.png`), fullPage: true });
    }
    native.revision += 1;
    native.status = { state: 'desktop_owned', owner: 'desktop', listen_addr: '127.0.0.1:19099' };
    native.health = { status: 'ok', checked_at: new Date().toISOString() };
    await app.bridge.emit('router-poll-snapshot', native.snapshot());
    await app.page.getByRole('heading', { name: '路由运行正常' }).waitFor();
    await app.page.screenshot({ path: join(outputDir(), 'router-zh-CN-healthy.png'), fullPage: true });
  });

  it('shows the occupant of a held port and the termination dialog in both languages', async () => {
    for (const [language, force] of [
      ['en', 'Force terminate occupant'],
      ['zh-CN', '强制终止占用进程'],
    ]) {
      native.revision += 1;
      native.status = { state: 'unknown_occupant', listen_addr: '127.0.0.1:19099' };
      native.health = null;
      await show(language);
      await app.page.getByRole('button', { name: force }).click();
      await app.page.locator('.danger-dialog').waitFor();
      assert.equal(await app.page.locator('.danger-dialog__path dd').textContent(), '/usr/bin/python3');
      await app.page.screenshot({ path: join(outputDir(), `router-${language}-occupant.png`) });
      await app.page.keyboard.press('Escape');
      await app.page.locator('.danger-dialog').waitFor({ state: 'detached' });
    }
  });

  it('puts the heading and what the user acts on before the instrument on a narrow window', async () => {
    native.revision += 1;
    native.status = { state: 'unknown_occupant', listen_addr: '127.0.0.1:19099' };
    native.health = null;
    await app.page.setViewportSize({ width: 520, height: 900 });
    try {
      await show('en');
      await app.page.locator('.occupant-panel').waitFor();
      const tops = await app.page.evaluate(() => {
        const top = (selector) => document.querySelector(`.primary-panel > ${selector}`)?.getBoundingClientRect().top ?? null;
        return ['.panel-heading', '.router-diagnostics', '.readout-grid', '.occupant-panel', '.action-row', '.instrument', '.router-next'].map(top);
      });
      assert.ok(tops.every((value) => value !== null), JSON.stringify(tops));
      const sorted = [...tops].sort((a, b) => a - b);
      assert.deepEqual(tops, sorted, 'narrow order: heading, diagnostics, readouts, occupant, actions, instrument, next');
      const widths = await app.page.evaluate(() =>
        [...document.querySelectorAll('.primary-panel > .action-row button')].map((button) => [
          button.getBoundingClientRect().width,
          button.parentElement.getBoundingClientRect().width,
        ]),
      );
      for (const [button, row] of widths) assert.ok(Math.abs(button - row) < 1, `${button} of ${row}`);
      await app.page.screenshot({ path: join(outputDir(), 'router-en-narrow.png'), fullPage: true });
      await app.page.setViewportSize({ width: 1120, height: 760 });
      const wide = await app.page.evaluate(() => {
        const top = (selector) => document.querySelector(`.primary-panel > ${selector}`).getBoundingClientRect().top;
        return top('.instrument') < top('.readout-grid') && top('.action-row') > top('.occupant-panel');
      });
      assert.ok(wide, 'the wide window keeps the instrument above the readouts');
    } finally {
      await app.page.setViewportSize({ width: 1120, height: 760 });
    }
  });
});
