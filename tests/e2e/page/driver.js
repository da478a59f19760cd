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
    // A PNG file pasted into the composer as the user's paste is (a ClipboardEvent carrying
    // the file): its reference chip shows the imported asset. How long it takes is measured
    // by bench/window_paste, not here.
    async paste() {
      await uncover();
      nav(4).click();
      const box = await until('the composer', () => $('.images-panel textarea'));
      await until('one conversation', () => $$('.images-roll').length === 1);
      // Signature, IHDR of 512 x 512 RGBA, then one IDAT chunk of noise to 1 MiB (the import
      // checks the header and the size, not the pixels).
      const bytes = new Uint8Array(1048576);
      for (let at = 0; at < bytes.length; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536));
      const view = new DataView(bytes.buffer);
      bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 0);
      view.setUint32(8, 13);
      bytes.set([0x49, 0x48, 0x44, 0x52], 12);
      view.setUint32(16, 512);
      view.setUint32(20, 512);
      bytes.set([8, 6, 0, 0, 0], 24);
      view.setUint32(33, bytes.length - 45);
      bytes.set([0x49, 0x44, 0x41, 0x54], 37);
      const data = new DataTransfer();
      data.items.add(new File([bytes], 'pasted.png', { type: 'image/png' }));
      box.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      const chip = await until('the reference chip', () => $('.images-ref-chip'), 60_000);
      await report('pasted', chip.querySelector('img')?.getAttribute('src') ?? '');
      await shot('images-pasted');
    },
  };

  run(() => scenarios[SCENARIO]());
})();
