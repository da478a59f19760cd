// Shared harness of the browser tests: the embedded page served by lorq_webassets_serve (the
// same lookup and policy as the app scheme), Debian's Chromium driven by playwright-core, and a
// fake of the native side of the script bridge.
//
// Environment (CTest sets both):
//   LORQ_WEB_SERVE   path of the lorq_webassets_serve binary
//   LORQ_WEB_OUTPUT  folder for screenshots and other files a person may look at
//
// The fake answers what the shell answers: every call is first put to the real page-capability
// gate of the server; a command then goes to the test's handler (or is refused with
// "Command NAME not found"), "event:listen" and "event:unlisten" keep the page's subscriptions,
// and everything else is refused with the gate's text.

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));

export const CHROMIUM = process.env.LORQ_CHROMIUM ?? '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless=new',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
export const WINDOW_SIZE = { width: 1120, height: 760 };

// The folder for screenshots; created on first use.
export function outputDir() {
  const dir = process.env.LORQ_WEB_OUTPUT ?? resolve(here, '../../../build/web/browser-output');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Starts the asset server; resolves with its origin once it listens.
export async function startAssetServer() {
  const binary = process.env.LORQ_WEB_SERVE;
  if (!binary) throw new Error('set LORQ_WEB_SERVE to the lorq_webassets_serve binary');
  const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const origin = await new Promise((resolveOrigin, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error('asset server did not start')), 20_000);
    child.once('exit', (code) => reject(new Error(`asset server exited with ${code}`)));
    lines.on('line', (line) => {
      const match = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (match) {
        clearTimeout(timer);
        resolveOrigin(match[1]);
      }
    });
  });
  return {
    origin,
    async close() {
      if (child.exitCode !== null) return;
      const exited = new Promise((done) => child.once('exit', done));
      // Closing its standard input is how the server is told to stop.
      child.stdin.end();
      await exited;
    },
  };
}

// A fresh Chromium profile for each launch.
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'lorq-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: WINDOW_SIZE,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// What every page asks the native side at start: the identity (signed in unless `state.phase`
// says otherwise) and the shell's own commands. Tests add their section's commands.
export function shellCommands(state = { phase: 'connected' }) {
  const signedIn = () => state.phase === 'connected';
  return {
    identity_status: () => ({
      generation: 1,
      phase: state.phase,
      user_id: signedIn() ? 'user-1' : null,
      device_id: signedIn() ? 'device-1' : null,
      expires_at: null,
      revocation_pending: false,
      error_code: null,
    }),
    set_native_language: () => null,
    window_visibility: () => null,
    set_agent_draft_dirty: () => null,
    update_check: () => ({ available: false, current_version: '0.6.1', update: null }),
  };
}

// What the shell's bridge does for one message, against the server's gate.
async function authorize(origin, name) {
  const response = await fetch(`${origin}/__bridge/authorize`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ name, window: 'main' }),
  });
  return response.json();
}

// The shell's own scripts: the page's side and the isolated world's side of the bridge.
const BRIDGE_PAGE_SCRIPT = resolve(here, '../../shell/bridge_page.js');
const BRIDGE_WORLD_SCRIPT = resolve(here, '../../shell/bridge_world.js');

// Installs the fake native side on `page` before anything of the page runs. The page reaches
// it through the shell's real bridge scripts; only WebKit's message handler is a stand-in.
//   commands: { name: (args) => value | Promise<value> }; a thrown value is the rejection.
// Returns the bridge: its call log, the native listeners, emit(event, payload) and
// call(cmd, args), which invokes as page code would and resolves with {ok, value}.
export async function installFakeBridge(page, origin, commands = {}) {
  const calls = [];
  const listeners = new Map();
  let nextListener = 1;

  async function answer(message) {
    const { id, cmd, args } = message;
    calls.push({ cmd, args });
    const gate = await authorize(origin, cmd);
    if (gate.error !== undefined) return { id, ok: false, value: gate.error };
    if (gate.route === 'listen') {
      const listenerId = nextListener++;
      listeners.set(listenerId, String(args?.event));
      return { id, ok: true, value: listenerId };
    }
    if (gate.route === 'unlisten') {
      listeners.delete(Number(args?.id));
      return { id, ok: true, value: null };
    }
    const handler = commands[cmd];
    if (handler === undefined) return { id, ok: false, value: `Command ${cmd} not found` };
    try {
      return { id, ok: true, value: (await handler(args ?? {})) ?? null };
    } catch (rejection) {
      return { id, ok: false, value: rejection instanceof Error ? rejection.message : rejection };
    }
  }

  await page.exposeBinding('__lorqFakeNative', async (_source, text) =>
    JSON.stringify(await answer(JSON.parse(text))),
  );
  await page.addInitScript(() => {
    // WebKit's handler: the message goes out as text, the reply comes back as text.
    const port = { postMessage: (text) => window.__lorqFakeNative(String(text)) };
    Object.defineProperty(window, 'webkit', { value: { messageHandlers: { lorq: port } }, configurable: false });
  });
  await page.addInitScript({ path: BRIDGE_WORLD_SCRIPT });
  await page.addInitScript({ path: BRIDGE_PAGE_SCRIPT });

  return {
    calls,
    listeners,
    async emit(event, payload) {
      await page.evaluate((text) => window.__lorqEmit(text), JSON.stringify({ event, payload }));
    },
    call(cmd, args = {}) {
      return page.evaluate(
        ([name, values]) =>
          window.__LORQ_SHELL__.invoke(name, values).then(
            (value) => ({ ok: true, value }),
            (value) => ({ ok: false, value }),
          ),
        [cmd, args],
      );
    },
  };
}

// One page of the embedded interface with a fake bridge: server, browser and page together.
export async function openApp({ commands = {}, path = '/' } = {}) {
  const server = await startAssetServer();
  const browser = await launchBrowser().catch(async (error) => {
    await server.close();
    throw error;
  });
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const violations = [];
  const consoleErrors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => consoleErrors.push(String(error)));
  await page.exposeBinding('__lorqPolicyViolation', (_source, violation) => violations.push(violation));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__lorqPolicyViolation({
        directive: event.effectiveDirective,
        blocked: event.blockedURI,
      });
    });
  });
  const bridge = await installFakeBridge(page, server.origin, commands);
  const response = await page.goto(`${server.origin}${path}`, { waitUntil: 'load' });
  return {
    origin: server.origin,
    page,
    response,
    bridge,
    violations,
    consoleErrors,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}
