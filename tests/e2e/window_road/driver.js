// Drives the program's own page as a user would: it clicks the buttons a user clicks and
// types what a user types, by their visible English texts, and waits for what a user waits
// for. It is served beside the page from a test page folder (window_road_test.sh), after the
// drivers' shared steps (/e2e-support.js), and reads its inputs from e2e-config.js. The test
// watches the outcome outside the page: the log, the data folder and the trial home.
(function () {
  'use strict';
  const config = window.__E2E_CONFIG || {};
  // The page reads its language from here before it renders.
  localStorage.setItem('lorq-router.language', 'en');

  const { sleep, until, $, $$, visible, signIn, saveKey } = window.e2e;
  const shown = (el) => visible(el) && getComputedStyle(el).visibility !== 'hidden';
  const squash = (text) => (text || '').replace(/\s+/g, ' ').trim();
  const textOf = (el) => squash(el.innerText);
  // What a screen reader would call it: its label, else its visible text.
  const nameOf = (el) => squash(el.getAttribute('aria-label')) || textOf(el);
  // The enabled, visible clickable element whose text is `text`.
  function clickable(text) {
    const candidates = $$('button, a, [role="button"], [role="tab"], [role="menuitem"], label');
    for (const el of candidates) {
      if (shown(el) && !el.disabled && el.getAttribute('aria-disabled') !== 'true' && (nameOf(el) === text || textOf(el) === text)) return el;
    }
    return null;
  }
  async function click(text, ms) {
    const el = await until('"' + text + '"', () => clickable(text), ms);
    el.scrollIntoView({ block: 'center' });
    el.click();
    await sleep(300);
  }

  // The field (label.option-field) whose own label is `label`, within `root`.
  function field(root, label, selector) {
    for (const box of root.querySelectorAll('label.option-field')) {
      const own = box.querySelector(':scope > span');
      if (own && squash(own.textContent) === label) return box.querySelector(selector);
    }
    return null;
  }
  async function choose(root, label, value) {
    const select = await until('the select "' + label + '"', () => {
      const el = field(root, label, 'select');
      return el && !el.disabled && [...el.options].some((option) => option.value === value) ? el : null;
    });
    const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
    setter.call(select, value);
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await until('"' + label + '" to show ' + value, () => field(root, label, 'select')?.value === value);
  }
  // Ticks (or clears) the checkbox of the label whose text is `text`.
  async function tick(root, text, on) {
    const box = await until('the checkbox "' + text + '"', () => {
      for (const label of root.querySelectorAll('label')) {
        const input = label.querySelector('input[type="checkbox"]');
        if (input && !input.disabled && textOf(label) === text) return input;
      }
      return null;
    });
    if (box.checked !== on) box.click();
    await until('"' + text + '" to be ' + (on ? 'ticked' : 'cleared'), () => box.isConnected && box.checked === on);
  }

  // Tells the test that the screen shows `name` (the program's console goes to its standard
  // output) and waits until the test has taken its screenshot, or has done what it does at this
  // point, by the acknowledgement file it puts beside the page.
  async function checkpoint(name, ms = 30000) {
    // Two frames and a little more, so the screen shows what the page now holds.
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    await sleep(300);
    console.log('E2E-CHECKPOINT ' + name);
    const end = Date.now() + ms;
    for (;;) {
      try {
        const answer = await fetch('/e2e-ack/' + name + '?' + Date.now(), { cache: 'no-store' });
        if (answer.ok) return;
      } catch (error) {
        // not there yet
      }
      if (Date.now() > end) throw new Error('no acknowledgement of ' + name);
      await sleep(200);
    }
  }

  const panel = () => $('section.agent-panel');
  // The notice of a failed operation in the open panel.
  const failure = () => panel()?.querySelector('.agent-panel__notice--operation') || null;
  async function openOverview() {
    if (panel()) {
      await click('Back to Agent overview');
      // A draft that was never written is left behind on purpose.
      if (clickable('Discard and leave')) await click('Discard and leave');
    }
    await until('the Agent overview', () => !panel() && $$('.agent-card').length === 3);
  }
  // The models each Agent takes from the relay's catalog, picked as a user picks them.
  const pickModels = {
    async claude(editor) {
      await choose(editor, 'Primary model', 'claude-sonnet-4-5');
      await tick(editor, 'haiku inherits primary', false);
      await choose(editor, 'haiku model', 'claude-haiku-4-5');
    },
    async opencode(editor) {
      await tick(editor, 'gpt-5', true);
      await choose(editor, 'Default model', 'gpt-5');
    },
    async codex(editor) {
      await choose(editor, 'Active model', 'gpt-5-codex');
    },
  };
  const fail = (message) => {
    throw new Error(message);
  };
  // The panel of one Agent with models from the catalog picked; left open for the write.
  async function chooseModels(agent) {
    await openOverview();
    const action = await until('the action of ' + agent, () => {
      const el = document.getElementById('agent-' + agent + '-action');
      return el && !el.disabled ? el : null;
    });
    action.click();
    const editor = await until('the editor of ' + agent, () => {
      const own = panel();
      return own && own.dataset.phase === 'editing' ? own.querySelector('.model-agent-panel') : null;
    });
    await pickModels[agent](editor);
    await checkpoint(agent + '-models');
  }
  // The preview of the open panel's draft, then the write.
  async function write(agent) {
    if (!panel()?.querySelector('.model-agent-panel')) fail('no open panel to write ' + agent + ' from');
    await click('Generate write preview');
    const review = await until('the preview of ' + agent, () => failure() || (panel()?.dataset.phase === 'previewing' && panel().querySelector('.preview-layout')), 90000);
    if (review === failure()) fail('the preview of ' + agent + ' failed: ' + textOf(review));
    const fragments = [...review.querySelectorAll('.fragment-card pre')].map((el) => el.textContent).join('\n');
    if (!fragments.includes(config.routerUrl)) fail('the preview of ' + agent + ' does not name the router ' + config.routerUrl);
    // The manager sends a placeholder where the key goes, and the page redacts what looks like a
    // secret on top; either way the place of the key shows, never the key.
    if (!fragments.includes('<redacted-api-key>') && !fragments.includes('[REDACTED]')) fail('the preview of ' + agent + ' does not show where the key goes: ' + squash(fragments).slice(0, 600));
    if (review.querySelectorAll('.effect-card').length === 0) fail('the preview of ' + agent + ' shows no planned files');
    if (textOf(document.body).includes(config.apiKey) || document.body.innerHTML.includes(config.apiKey)) fail('the preview shows the API key');
    // Codex asks for its approval when the write moves it to file-backed API-key auth.
    const codexApproval = 'Approve switching Codex to file-backed API-key auth';
    if ([...review.querySelectorAll('label.approval-check')].some((label) => textOf(label) === codexApproval)) await tick(review, codexApproval, true);
    await checkpoint(agent + '-preview');
    await click('Write selected Agents');
    const result = await until('the write result of ' + agent, () => {
      const own = panel();
      return own && own.dataset.phase === 'editing' ? own.querySelector('.agent-results') || failure() : null;
    }, 90000);
    if (!result.classList.contains('agent-results')) fail('the write of ' + agent + ' failed: ' + textOf(result));
    if (!result.querySelector('.result-ok') || result.querySelector('.result-fail')) fail('the write of ' + agent + ' failed: ' + textOf(result));
    await checkpoint(agent + '-written');
    await click('Dismiss result and continue editing');
  }
  // The cleanup panel of one Agent, from its card.
  async function cleanUp(agent) {
    await openOverview();
    const button = await until('the cleanup of ' + agent, () => {
      const el = document.getElementById('agent-' + agent + '-cleanup');
      return el && !el.disabled ? el : null;
    });
    button.click();
    await until('the cleanup preview of ' + agent, () => clickable('Back up and clean up'), 60000);
    await checkpoint(agent + '-cleanup-preview');
    await click('Back up and clean up');
    const done = await until('the cleanup of ' + agent + ' to finish', () => $('.cleanup-results') || $('.cleanup-alert'), 60000);
    if (done.classList.contains('cleanup-alert') || done.querySelector('.result-fail')) fail('the cleanup of ' + agent + ' failed: ' + textOf(done));
    await checkpoint(agent + '-cleaned');
    await click('Finish and return to Agent overview');
  }

  const steps = {
    signIn,
    saveKey: () => saveKey(config.apiKey),
    // The trial relay answers the usage of the saved key as a real service does.
    async usage() {
      await click('Usage');
      await until('the usage figures', () => {
        const text = document.body.innerText;
        if (text.includes('The service does not provide usage data yet.')) fail('the Usage section says the service has no usage data');
        return text.includes('By model') && text.includes('claude-sonnet-4-5') && text.includes('Requests');
      });
      await checkpoint('usage');
    },
    // The Agents section lists what the manager detects in the trial home.
    async detectAgents() {
      await click('Agent configuration');
      await until('three detected Agents', () => $$('.agent-card').length === 3 && $$('.agent-card .agent-state').length === 3);
      document.documentElement.dataset.e2eAgents = $$('.agent-card').map((card) => card.id || textOf(card).slice(0, 40)).join('|');
      await checkpoint('agents-detected');
    },
    modelsClaude: () => chooseModels('claude'),
    modelsOpenCode: () => chooseModels('opencode'),
    modelsCodex: () => chooseModels('codex'),
    writeClaude: () => write('claude'),
    writeOpenCode: () => write('opencode'),
    writeCodex: () => write('codex'),
    // The test runs the Agents' own programs against the written files meanwhile.
    async agentsAnswered() {
      await openOverview();
      await checkpoint('agents-configured', 600000);
    },
    cleanUpClaude: () => cleanUp('claude'),
    cleanUpOpenCode: () => cleanUp('opencode'),
    cleanUpCodex: () => cleanUp('codex'),
  };

  async function run() {
    await until('the page', () => $('main, [data-section]'));
    for (const name of config.steps || []) {
      document.documentElement.dataset.e2eStep = name;
      await steps[name]();
    }
    document.documentElement.dataset.e2eStep = 'done';
    console.log('E2E-DONE');
  }
  window.addEventListener('DOMContentLoaded', () => {
    run().catch((error) => {
      document.documentElement.dataset.e2eStep = 'failed: ' + error.message;
      console.log('E2E-FAILED ' + error.message);
      const banner = document.createElement('pre');
      banner.textContent = 'E2E DRIVER FAILED: ' + error.message;
      banner.style.cssText = 'position:fixed;left:0;bottom:0;z-index:99999;background:#b00;color:#fff;margin:0;padding:8px';
      document.body.appendChild(banner);
    });
  });
})();
