// Drives the built page inside the real program's window for page_test.sh. The scenario's name
// is written in front of this file by the test; reports, waiting and the run are the shared
// ones of driver_support.js.
/* global SCENARIO */
(() => {
  const { report, sleep, until, run, $, $$, nav, saveKey } = window.e2e;

  // The device is not signed in here; the sign-in gate is set aside so the section shows.
  async function uncover() {
    await until('the sign-in gate', () => $('.identity-backdrop'), 30_000).catch(() => null);
    for (const node of $$('.identity-backdrop')) node.style.display = 'none';
    for (const node of $$('[inert]')) node.removeAttribute('inert');
  }

  async function shot(name) {
    await uncover();
    await sleep(400);
    await report('shot', name);
    await sleep(2500);
  }

  const enabled = (selector) => {
    const node = $(selector);
    return node !== null && !node.disabled ? node : null;
  };

  const scenarios = {
    async router() {
      await until('the router heading', () => $('#router-state-heading'));
      const stop = await until('a running router', () => enabled('.primary-panel .control-button--stop'));
      const readouts = $$('.readout-grid dd').map((node) => node.textContent);
      await report('running', `${$('#router-state-heading').textContent}|${readouts[0]}|${readouts[2]}`);
      await shot('router-running');
      stop.click();
      await until('a stopped router', () => enabled('.primary-panel .action-row .control-button:not(.control-button--stop)'));
      await report('stopped', $('#router-state-heading').textContent);
      await shot('router-stopped');
      $('.primary-panel .action-row .control-button:not(.control-button--stop)').click();
      await until('a restarted router', () => enabled('.primary-panel .control-button--stop'));
      await report('restarted', `${$('#router-state-heading').textContent}|${$$('.readout-grid dd')[2].textContent}`);
      await shot('router-restarted');
      nav(6).click();
      const version = await until('the version', () => {
        const code = $('.settings-version-list code');
        return code !== null && /\d/.test(code.textContent) ? code.textContent : null;
      });
      await report('version', version);
      await shot('settings-version');
    },
    async occupant() {
      const panel = await until('the occupant panel', () => $('.occupant-panel'));
      await report('occupant', `${$('#router-state-heading').textContent}|${panel.querySelector('h3')?.textContent ?? ''}`);
      await shot('router-occupant');
    },
    async images() {
      await uncover();
      await saveKey('sk-e2e-key');
      await report('keysaved', $('.apikey-card__meta dd')?.textContent ?? '');
      await shot('apikey-saved');
      nav(4).click();
      await until('one conversation', () => $$('.images-roll').length === 1);
      const conn = await until('a readiness answer', () => {
        const line = $('.images-conn');
        return line !== null && line.textContent !== 'Checking' ? line : null;
      });
      await report('workbench', `${conn.textContent}|${$('.images-alert')?.textContent ?? ''}`);
      await shot('images-opened');
    },
  };

  run(() => scenarios[SCENARIO]());
})();
