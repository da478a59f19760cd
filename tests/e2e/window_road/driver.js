// Drives the program's own page as a user would: it clicks the buttons a user clicks and
// types what a user types, by their visible English texts, and waits for what a user waits
// for. It is served beside the page from a test page folder (window_road_test.sh) and reads
// its inputs from e2e-config.js. The test watches the outcome outside the page: the log,
// the data folder and the trial home.
(function () {
  'use strict';
  const config = window.__E2E_CONFIG || {};
  // The page reads its language from here before it renders.
  localStorage.setItem('lorq-router.language', 'en');

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  async function until(what, probe, ms = 60000) {
    const end = Date.now() + ms;
    for (;;) {
      const found = probe();
      if (found) return found;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await sleep(200);
    }
  }
  const visible = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const squash = (text) => (text || '').replace(/\s+/g, ' ').trim();
  const textOf = (el) => squash(el.innerText);
  // What a screen reader would call it: its label, else its visible text.
  const nameOf = (el) => squash(el.getAttribute('aria-label')) || textOf(el);
  // The enabled, visible clickable element whose text is `text`.
  function clickable(text) {
    const candidates = document.querySelectorAll('button, a, [role="button"], [role="tab"], [role="menuitem"], label');
    for (const el of candidates) {
      if (visible(el) && !el.disabled && el.getAttribute('aria-disabled') !== 'true' && (nameOf(el) === text || textOf(el) === text)) return el;
    }
    return null;
  }
  async function click(text, ms) {
    const el = await until('"' + text + '"', () => clickable(text), ms);
    el.scrollIntoView({ block: 'center' });
    el.click();
    await sleep(300);
  }
  function pageHas(text) {
    return textOf(document.body).includes(text);
  }
  function type(input, value) {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value').set;
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }

  const steps = {
    async signIn() {
      await click('Connect GitCode account');
      await until('the sign-in to finish', () => !clickable('Connect GitCode account') && clickable('API key'), 90000);
    },
    async saveKey() {
      await click('API key');
      const input = await until('the key field', () => {
        const el = document.querySelector('input[placeholder="Paste a new API key"]');
        return visible(el) ? el : null;
      });
      type(input, config.apiKey);
      await click('Save key');
      await until('the saved key', () => pageHas('Configured'));
    },
    // The Agents section lists what the manager detects in the trial home.
    async detectAgents() {
      await click('Agent configuration');
      await until('three detected Agents', () => document.querySelectorAll('.agent-card').length === 3 && document.querySelectorAll('.agent-card .agent-state').length === 3);
      document.documentElement.dataset.e2eAgents = [...document.querySelectorAll('.agent-card')].map((card) => card.id || textOf(card).slice(0, 40)).join('|');
    },
  };

  async function run() {
    await until('the page', () => document.querySelector('main, [data-section]'));
    for (const name of config.steps || []) {
      document.documentElement.dataset.e2eStep = name;
      await steps[name]();
    }
    document.documentElement.dataset.e2eStep = 'done';
  }
  window.addEventListener('DOMContentLoaded', () => {
    run().catch((error) => {
      document.documentElement.dataset.e2eStep = 'failed: ' + error.message;
      const banner = document.createElement('pre');
      banner.textContent = 'E2E DRIVER FAILED: ' + error.message;
      banner.style.cssText = 'position:fixed;left:0;bottom:0;z-index:99999;background:#b00;color:#fff;margin:0;padding:8px';
      document.body.appendChild(banner);
    });
  });
})();
