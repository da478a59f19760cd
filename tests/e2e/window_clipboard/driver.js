// Drives the built page in the trial program's window for window_clipboard_test.sh: each copy
// button of the page pressed once, as a user presses it. The occupant's stop command (while a
// service holds the router's port; then the test frees it and the router is started), the
// Router section's diagnostic snapshot, the Logs section's diagnostic summary and the planned
// content of Claude Code's linked settings; then a copy of a text the bridge cannot carry.
// After each press the driver reports
// "copied <name>|<what the page said>" and waits until the test has read the X clipboard and
// touched /e2e-ack/<name>. The test writes `const CONFIG = {...}` in front of this file.
/* global CONFIG */
(() => {
  const { report, sleep, until, run, $, $$, visible, enter, buttonNamed, nav, choices, signIn, saveKey, acked, ackedShot: shot, leaveAgentPanel: leavePanel } = window.e2e;
  const squash = (text) => (text ?? '').replace(/\s+/g, ' ').trim();

  const noKeyShown = () => {
    if (document.body.innerHTML.includes(CONFIG.apiKey)) throw new Error('the page shows the API key');
  };

  // Presses `button`, waits for what the page says about the copy (`said` gives it, or null
  // while there is nothing yet), and has the test read the clipboard.
  async function copy(name, button, said) {
    button.click();
    const text = await until(`the page's word on the ${name} copy`, said, 30_000);
    await report('copied', `${name}|${text}`);
    await acked(name);
  }

  const enabled = (selector) => {
    const node = $(selector);
    return node !== null && visible(node) && !node.disabled ? node : null;
  };
  const diagnosticsMessage = () => {
    const node = $('.router-diagnostics__message');
    return node === null ? null : `${node.getAttribute('role')}:${squash(node.textContent)}`;
  };

  // The stop command of the service that holds the port; then the port freed and the router
  // started from the page.
  async function occupantCommand() {
    nav(0).click();
    const button = await until(
      'the copy button of the stop command',
      () => $$('.occupant-panel .occupant-command button').find((node) => visible(node) && !node.disabled) ?? null,
      90_000,
    );
    await report('seen', `occupant-command|${button.closest('.occupant-command').querySelector('code').textContent}`);
    await shot('occupant');
    await copy('occupant', button, () => {
      const result = $('.occupant-copy-result');
      return result === null ? null : `${result.getAttribute('role')}:${squash(result.textContent)}`;
    });
    // The notice stands in the item of the command copied, drawn inside the window.
    await sleep(300);
    const result = $('.occupant-copy-result');
    const box = result.getBoundingClientRect();
    const where = box.top >= 0 && box.bottom <= window.innerHeight ? 'in view' : `out of view at ${Math.round(box.top)}`;
    await report('seen', `occupant-copied|${where}|${result.closest('li')?.querySelector('.occupant-command code')?.textContent ?? ''}`);
    await shot('occupant-copied');
    await report('release');
    await acked('release');
    const start = await until('the start button', () => enabled('.primary-panel .action-row .control-button:not(.control-button--stop)'), 90_000);
    start.click();
    await until('a running router', () => enabled('.primary-panel .control-button--stop'), 90_000);
  }

  async function routerSnapshot() {
    nav(0).click();
    await until('the running router', () => enabled('.primary-panel .control-button--stop'), 90_000);
    const button = await until('the snapshot button', () => buttonNamed('Copy diagnostic snapshot'));
    await copy('snapshot', button, diagnosticsMessage);
    await shot('snapshot-copied');
  }

  async function logsSummary() {
    nav(5).click();
    const button = await until('the summary button', () => buttonNamed('Copy diagnostic summary'));
    await copy('summary', button, () => squash($('.logs-foot [role="status"]')?.textContent) || null);
    await shot('summary-copied');
  }

  const panel = () => $('section.agent-panel');
  const failure = () => $('.agent-panel__notice--operation');

  // What a write would put in Claude Code's linked settings, masked, copied from its card.
  async function plannedContent() {
    nav(1).click();
    await until('three cards', () => $('.agent-panel') === null && $$('.agent-card .agent-state').length === 3, 60_000);
    const action = await until('the Claude Code action', () => enabled('#agent-claude-action'), 60_000);
    action.click();
    const box = await until('the Claude Code editor', () => (panel()?.dataset.phase === 'editing' ? panel().querySelector('.model-agent-panel') : null), 60_000);
    const select = await until('the primary model', () => {
      const node = [...box.querySelectorAll('label.option-field')].find((field) => squash(field.querySelector(':scope > span')?.textContent) === 'Primary model')?.querySelector('select');
      return node && choices(node).length > 0 ? node : null;
    });
    enter(select, choices(select).find((value) => value.startsWith('claude-')) ?? choices(select)[0]);
    await sleep(300);
    (await until('the show button', () => enabled('.agent-panel__state--idle button'))).click();
    const shown = await until('the planned content', () => failure() ?? $('.agent-planned-content'), 90_000);
    if (shown === failure()) throw new Error(`showing the planned content failed: ${squash(shown.textContent)}`);
    noKeyShown();
    const card = shown.querySelector('.fragment-card');
    await report('seen', `planned|${card.querySelector('pre').textContent}`);
    await report('seen', `planned-merge|${squash(shown.querySelector('.agent-planned-content__merge')?.textContent)}`);
    await copy('planned', card.querySelector('button'), () => {
      const alert = shown.querySelector('[role="alert"]');
      if (alert !== null) return `alert:${squash(alert.textContent)}`;
      const label = squash(card.querySelector('button').textContent);
      return label === 'Copy' ? null : `button:${label}`;
    });
    await shot('planned-copied');
    await leavePanel();
  }

  // A text holding a lone surrogate, which JSON carries as an escape the shell cannot read:
  // the copy still settles, with the shell's refusal, and the clipboard keeps what it held.
  async function loneSurrogate() {
    const answer = window.__LORQ_SHELL__.invoke('clipboard_write_text', { text: 'a\ud800b' }).then(
      (value) => `resolved:${JSON.stringify(value)}`,
      (reason) => `rejected:${typeof reason === 'string' ? reason : JSON.stringify(reason)}`,
    );
    await report('seen', `lone-surrogate|${await Promise.race([answer, sleep(15_000).then(() => 'unsettled')])}`);
  }

  run(
    async () => {
      await signIn();
      await saveKey(CONFIG.apiKey);
      if (CONFIG.occupant) await occupantCommand();
      await routerSnapshot();
      await logsSummary();
      await plannedContent();
      await loneSurrogate();
    },
    () => shot('failed'),
  );
})();
