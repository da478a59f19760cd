// What the page drivers of the real-window tests share, served as /e2e-support.js before
// the driver (driven_page.sh). Every step is reported as a command of its own
// ("e2e_<step>_<hex of a text>"), which the shell answers "not found" and records in its
// test events; "e2e_shot_<name>" asks the test for a screenshot. Also the page's lookups
// and the first steps of a user's road: signing in and saving an API key.
window.e2e = (() => {
  const shell = window.__LORQ_SHELL__;
  const hex = (text) => [...new TextEncoder().encode(String(text))].map((b) => b.toString(16).padStart(2, '0')).join('');
  const report = (step, text = '') => shell.invoke(`e2e_${step}_${hex(text)}`, {}).catch(() => undefined);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function until(what, test, timeoutMs = 90_000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const value = test();
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(100);
    }
  }

  // Runs `body` once the page has loaded in English (switching reloads the page), then
  // reports "done", or runs `onFailure` and reports "failed" with the error.
  function run(body, onFailure = async () => undefined) {
    window.addEventListener('load', async () => {
      if (window.localStorage.getItem('lorq-router.language') !== 'en') {
        window.localStorage.setItem('lorq-router.language', 'en');
        window.location.reload();
        return;
      }
      try {
        await body();
        await report('done');
      } catch (error) {
        await onFailure().catch(() => undefined);
        await report('failed', String(error?.message ?? error));
      }
    });
  }

  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => [...document.querySelectorAll(selector)];
  const visible = (node) => node !== null && node.getClientRects().length > 0;
  // Sets a field's value the way typing does, so React sees it.
  function enter(node, value) {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(node), 'value').set;
    setter.call(node, value);
    node.dispatchEvent(new Event('input', { bubbles: true }));
    node.dispatchEvent(new Event('change', { bubbles: true }));
  }
  const buttonNamed = (text) =>
    $$('button').find((node) => visible(node) && !node.disabled && node.textContent.trim() === text) ?? null;
  // The sections in the navigation's order: router, Agents, API key, usage, chat images,
  // logs, settings.
  const nav = (index) => $$('nav .nav-item')[index];
  // A select's options that name something (the first option may be the empty choice).
  const choices = (select) => [...select.options].map((option) => option.value).filter((value) => value !== '');

  // Connect on the sign-in gate; done when the gate has gone.
  async function signIn() {
    const connect = await until('the sign-in button', () => buttonNamed('Connect GitCode account'), 60_000);
    connect.click();
    await until('the sign-in to finish', () => !visible($('.identity-backdrop')) && nav(2), 120_000);
  }

  // `key` saved in the API key section; done when the section shows it saved.
  async function saveKey(key) {
    nav(2).click();
    const input = await until('the key field', () => $('.apikey-card__form input'));
    enter(input, key);
    input.form.requestSubmit();
    await until('the saved key', () => $('.apikey-card[data-state="saved"]'));
  }

  // Waits until the test acknowledges the step NAME (it makes e2e-ack/NAME beside the page).
  async function acked(name) {
    for (const end = Date.now() + 120_000; Date.now() < end; ) {
      const answer = await fetch(`/e2e-ack/${name}?${Date.now()}`, { cache: 'no-store' }).catch(() => null);
      if (answer !== null && answer.ok) return;
      await sleep(200);
    }
    throw new Error(`the test never acknowledged ${name}`);
  }
  // Asks the test for a screenshot of the page as it is now (with NODE in view, when given)
  // and waits until it is taken.
  async function ackedShot(name, node = null) {
    node?.scrollIntoView({ block: 'center' });
    await sleep(400);
    await report('shot', name);
    await acked(`shot-${name}`);
  }

  // The language switch of Settings, as a user uses it; done when the page speaks `language`.
  async function chooseLanguage(language) {
    nav(6).click();
    const select = await until('the language select', () => $('.setting-row--language select'));
    enter(select, language);
    await until(`the page in ${language}`, () => document.documentElement.lang === language && select.value === language);
    await sleep(500);
  }

  // Goes back from an Agent's panel to the overview, discarding an unsaved draft when asked.
  async function leaveAgentPanel() {
    for (const end = Date.now() + 60_000; Date.now() < end; await sleep(1000)) {
      if ($('section.agent-panel') === null) return;
      const discard = $('.danger-dialog__actions .control-button--danger');
      if (discard !== null) discard.click();
      else $('.agent-panel__header > .text-button')?.click();
    }
    throw new Error('timed out going back to the Agent overview');
  }

  return { report, sleep, until, run, $, $$, visible, enter, buttonNamed, nav, choices, signIn, saveKey, acked, ackedShot, chooseLanguage, leaveAgentPanel };
})();
