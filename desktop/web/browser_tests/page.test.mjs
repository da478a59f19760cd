// The embedded page in Chromium: it loads under its document policy, the policy blocks every
// connection and picture that is not the page's own, and the bridge refuses shell facilities.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openApp, outputDir, shellCommands } from './harness.mjs';

const POLICY =
  "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' image-asset: " +
  "http://image-asset.localhost; style-src 'self' 'unsafe-inline'";

const COMMANDS = shellCommands();

// A server of another origin that counts what reaches it.
async function startOtherOrigin() {
  let requests = 0;
  const server = createServer((_request, response) => {
    requests += 1;
    response.writeHead(200, { 'access-control-allow-origin': '*', 'content-type': 'text/plain' });
    response.end('reached');
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests: () => requests,
    close: () => new Promise((done) => server.close(done)),
  };
}

describe('embedded page in Chromium', () => {
  let app;
  let other;

  before(async () => {
    other = await startOtherOrigin();
    app = await openApp({ commands: COMMANDS });
  });

  after(async () => {
    await app?.close();
    await other?.close();
  });

  it('loads under the document policy with the digest of its script', async () => {
    assert.equal(app.response.status(), 200);
    assert.equal(app.response.headers()['content-type'], 'text/html');
    const header = app.response.headers()['content-security-policy'];
    assert.ok(header, 'the document carries a policy');

    const document = await app.response.text();
    const src = /<script[^>]*\ssrc="([^"]+)"/.exec(document)?.[1];
    assert.ok(src, 'the document names its script');
    const script = await fetch(new URL(src, `${app.origin}/`));
    assert.equal(script.headers.get('content-type'), 'text/javascript');
    assert.equal(script.headers.get('content-security-policy'), null);
    const digest = createHash('sha256')
      .update(Buffer.from(await script.arrayBuffer()))
      .digest('base64');

    const hashes = header.split('; script-src ')[1]?.split(' ') ?? [];
    assert.equal(header, `${POLICY}; script-src ${hashes.join(' ')}`);
    assert.equal(hashes[0], "'self'");
    assert.ok(hashes.includes(`'sha256-${digest}'`), `${header} lacks the script's digest`);

    // The script ran: React mounted the interface.
    await app.page.waitForFunction(() => (document.getElementById('root')?.childElementCount ?? 0) > 0);
    assert.equal(await app.page.title(), 'VornelithRouter 控制台');
    assert.deepEqual(
      app.violations.filter((v) => v.directive === 'script-src-elem' || v.directive === 'script-src'),
      [],
    );
    assert.deepEqual(app.consoleErrors.filter((text) => /Content Security Policy/.test(text)), []);

    await app.page.waitForTimeout(300);
    await app.page.screenshot({ path: join(outputDir(), 'page.png') });
  });

  it('serves the document for a route of the interface', async () => {
    const response = await fetch(`${app.origin}/router`);
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('content-type'), 'text/html');
    assert.equal(response.headers.get('content-security-policy'), app.response.headers()['content-security-policy']);
    assert.equal(await response.text(), await app.response.text());
  });

  it('blocks fetch and web sockets to another origin and to its own', async () => {
    const outcome = await app.page.evaluate(async (target) => {
      const seen = [];
      document.addEventListener('securitypolicyviolation', (event) =>
        seen.push({ directive: event.effectiveDirective, blocked: event.blockedURI }),
      );
      const tryFetch = (url) =>
        fetch(url).then(
          () => 'reached',
          (error) => `refused: ${error.name}`,
        );
      const socket = await new Promise((done) => {
        try {
          const ws = new WebSocket(target.replace('http:', 'ws:'));
          ws.onopen = () => done('open');
          ws.onerror = () => done('refused');
        } catch (error) {
          done(`refused: ${error.name}`);
        }
      });
      const result = { other: await tryFetch(`${target}/data`), own: await tryFetch('/index.html'), socket };
      // Violation reports are queued as tasks; give them a moment to arrive.
      for (let i = 0; i < 50 && seen.length < 3; i += 1) await new Promise((done) => setTimeout(done, 20));
      return { ...result, seen };
    }, other.origin);

    assert.match(outcome.other, /^refused/);
    assert.match(outcome.own, /^refused/);
    assert.match(outcome.socket, /^refused/);
    assert.equal(other.requests(), 0, 'nothing reached the other origin');
    const blocked = outcome.seen.filter((v) => v.directive === 'connect-src').map((v) => v.blocked);
    assert.ok(blocked.includes(`${other.origin}/data`), JSON.stringify(outcome.seen));
    assert.ok(blocked.includes(`${app.origin}/index.html`), JSON.stringify(outcome.seen));
    assert.ok(blocked.some((url) => url.startsWith('ws://127.0.0.1:')), JSON.stringify(outcome.seen));
  });

  it('refuses pictures from data: addresses and other origins', async () => {
    const before = app.violations.length;
    const outcome = await app.page.evaluate(async (target) => {
      const load = (src) =>
        new Promise((done) => {
          const img = new Image();
          img.onload = () => done('loaded');
          img.onerror = () => done('refused');
          img.src = src;
        });
      const pixel =
        'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
      return { data: await load(pixel), remote: await load(`${target}/picture.png`) };
    }, other.origin);
    assert.deepEqual(outcome, { data: 'refused', remote: 'refused' });
    assert.equal(other.requests(), 0);
    const images = app.violations.slice(before).filter((v) => v.directive === 'img-src');
    assert.equal(images.length, 2, JSON.stringify(images));
  });

  it('admits commands and event subscription and refuses every other shell facility', async () => {
    const subscribed = await app.bridge.call('event:listen', { event: 'router-poll-snapshot' });
    assert.equal(subscribed.ok, true);
    assert.equal(typeof subscribed.value, 'number');
    const unsubscribed = await app.bridge.call('event:unlisten', { event: 'router-poll-snapshot', id: subscribed.value });
    assert.equal(unsubscribed.ok, true);
    assert.equal(unsubscribed.value, null);
    assert.equal(app.bridge.listeners.has(subscribed.value), false);
    const status = await app.bridge.call('identity_status');
    assert.equal(status.ok, true);
    assert.equal(status.value.phase, 'connected');

    for (const name of [
      'window:set_title',
      'window:set_size',
      'window:hide',
      'window:inner_size',
      'opener:open_url',
      'updater:check',
      'updater:install',
      'autostart:enable',
      'event:emit',
      'path:join',
    ]) {
      const refused = await app.bridge.call(name, {});
      assert.equal(refused.ok, false, name);
      assert.equal(refused.value, `${name} not allowed`);
    }
  });
});
