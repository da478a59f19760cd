// Drives the built page in the real window for bench/window_paste/run.sh. In front of this
// file the script writes PASTES: the files to paste, in order ({name, mib}), served beside the
// page. Each is pasted into the Chat images composer as the user's paste is (a ClipboardEvent
// carrying the file); the driver reports when its reference chip shows and when the chip's
// picture has been decoded, then clears the chip for the next one.
/* global PASTES */
(() => {
  const { report, until, run } = window.e2e;
  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => [...document.querySelectorAll(selector)];

  // The device is not signed in here; the sign-in gate is set aside so the section shows.
  async function uncover() {
    await until('the sign-in gate', () => $('.identity-backdrop'), 30_000).catch(() => null);
    for (const node of $$('.identity-backdrop')) node.style.display = 'none';
    for (const node of $$('[inert]')) node.removeAttribute('inert');
  }

  // Checks `test` on every frame, so the time read is within a frame of the change.
  function onFrame(what, test, timeoutMs = 120_000) {
    const end = performance.now() + timeoutMs;
    return new Promise((resolve, reject) => {
      const check = () => {
        const value = test();
        if (value) resolve(value);
        else if (performance.now() > end) reject(new Error(`timed out waiting for ${what}`));
        else requestAnimationFrame(check);
      };
      check();
    });
  }

  run(async () => {
    await uncover();
    $$('nav .nav-item')[4].click();
    const box = await until('the composer', () => $('.images-panel textarea'));
    await until('one conversation', () => $$('.images-roll').length === 1);
    for (const paste of PASTES) {
      const bytes = await (await fetch(`/${paste.name}`)).arrayBuffer();
      const file = new File([bytes], 'pasted.png', { type: 'image/png' });
      const data = new DataTransfer();
      data.items.add(file);
      const start = performance.now();
      const wallStart = performance.timeOrigin + start;
      box.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      const chip = await onFrame('the reference chip', () => $('.images-ref-chip'));
      const shown = performance.now() - start;
      const picture = chip.querySelector('img');
      await onFrame('the chip picture', () => picture.complete);
      await picture.decode().catch(() => {
        throw new Error(`the chip's picture of ${paste.name} did not decode`);
      });
      const decoded = performance.now() - start;
      await report('pasted', `${paste.name} ${paste.mib} ${bytes.byteLength} ${Math.round(shown)} ${Math.round(decoded)} ${wallStart}`);
      chip.querySelector('button').click();
      await until('the chip cleared', () => $('.images-ref-chip') === null);
      // The same bytes to a command nobody has: the page's message, the bridge both ways and the
      // message's parse, without the import.
      const probeStart = performance.now();
      await window.__LORQ_SHELL__.invoke('bench_probe', { request: { bytes: new Uint8Array(bytes) } }).catch(() => null);
      await report('probed', `${paste.name} ${Math.round(performance.now() - probeStart)}`);
      // The page's read of a pasted file alone: the engine hands a File's bytes to the page
      // from where it keeps them, as the import's first step does.
      const again = new File([bytes], 'pasted.png', { type: 'image/png' });
      const readStart = performance.now();
      await again.arrayBuffer();
      await report('read', `${paste.name} ${Math.round(performance.now() - readStart)}`);
    }
  });
})();
