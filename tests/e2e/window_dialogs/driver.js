// Drives the built page in the trial program's window for window_dialogs_test.sh: sign in,
// save an API key, make a picture in Chat images, then press Save, Upload and Export log
// bundle, each once to be cancelled and once (or more) to be answered. For each press it
// reports "dialog <name>" and waits until the test has answered the real dialog and
// touched /e2e-ack/<name>; then it reports what the page shows. The test writes
// `const CONFIG = {...}` in front of this file.
/* global CONFIG */
(() => {
  const { report, sleep, until, run } = window.e2e;
  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => [...document.querySelectorAll(selector)];
  const visible = (node) => node !== null && node.getClientRects().length > 0;

  function enter(node, value) {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(node), 'value').set;
    setter.call(node, value);
    node.dispatchEvent(new Event('input', { bubbles: true }));
    node.dispatchEvent(new Event('change', { bubbles: true }));
  }
  const buttonNamed = (text) =>
    $$('button').find((node) => visible(node) && !node.disabled && node.textContent.trim() === text) ?? null;
  const labelled = (label) => $$(`button[aria-label="${label}"]`).find((node) => visible(node) && !node.disabled) ?? null;
  const nav = (index) => $$('nav .nav-item')[index];
  const choices = (select) => [...select.options].map((option) => option.value).filter((value) => value !== '');
  const text = (selector) => $$(selector).map((node) => node.textContent.trim()).join('|');

  async function acked(name) {
    for (const end = Date.now() + 120_000; Date.now() < end; ) {
      const answer = await fetch(`/e2e-ack/${name}?${Date.now()}`, { cache: 'no-store' }).catch(() => null);
      if (answer !== null && answer.ok) return;
      await sleep(200);
    }
    throw new Error(`the test never answered the ${name} dialog`);
  }
  // Asks the test for a screenshot of the page as it is now.
  async function shot(name) {
    await sleep(300);
    await report('shot', name);
    await sleep(2000);
  }
  // Presses `button`, has the test answer the dialog it opens, and waits `settle` ms.
  async function withDialog(name, button, settle = 1500) {
    button.click();
    await report('dialog', name);
    await acked(name);
    await sleep(settle);
  }

  async function signIn() {
    const connect = await until('the sign-in button', () => buttonNamed('Connect GitCode account'), 60_000);
    connect.click();
    await until('the sign-in to finish', () => !visible($('.identity-backdrop')) && nav(2), 120_000);
  }

  async function saveKey() {
    nav(2).click();
    const input = await until('the key field', () => $('.apikey-card__form input'));
    enter(input, CONFIG.apiKey);
    input.form.requestSubmit();
    await until('the saved key', () => $('.apikey-card[data-state="saved"]'));
  }

  async function makePicture() {
    nav(4).click();
    await until('one conversation', () => $$('.images-roll').length === 1);
    for (const label of ['Chat model', 'Image model']) {
      const dial = `.images-dials select[aria-label="${label}"]`;
      const select = await until(`the ${label} dial`, () => ($(dial) !== null && choices($(dial)).length > 0 ? $(dial) : null));
      if (select.value !== '') continue;
      const wanted = choices(select)[0];
      enter(select, wanted);
      await until(`${label} ${wanted}`, () => $(dial)?.value === wanted);
    }
    await until('a usable conversation', () => $('.images-alert') === null && $('.images-composer textarea'));
    enter($('.images-composer textarea'), CONFIG.message);
    await sleep(200);
    const send = await until('the send button', () => {
      const node = $('.images-send:not(.is-stop)');
      return node !== null && !node.disabled ? node : null;
    });
    send.click();
    await until('the generated picture', () => {
      const img = $('.images-print img');
      return img !== null && img.complete && img.naturalWidth > 0 ? img : null;
    }, 120_000);
    await until('the send to end', () => $('.images-send.is-stop') === null && $('.images-send') !== null);
    const src = $('.images-print img').getAttribute('src');
    await report('picture', src);
  }

  async function saveDialogs() {
    const save = () => until('the Save button', () => labelled('Save image'));
    await withDialog('save-cancel', await save());
    await report('seen', `save-cancel|${text('.images-error')}|${text('.images-notice')}`);
    await withDialog('save', await save());
    await until('the saved notice', () => $$('.images-notice').some((node) => node.textContent.includes('Image saved to')));
    await report('seen', `save|${text('.images-error')}|${text('.images-notice')}`);
    await shot('save-result');
  }

  async function uploadDialogs() {
    const upload = () => until('the Upload button', () => labelled('Upload reference'));
    await withDialog('upload-cancel', await upload());
    await report('seen', `upload-cancel|${text('.images-error')}|${$$('.images-ref-chip').length}`);
    for (const name of ['upload-fifo', 'upload-large']) {
      await withDialog(name, await upload());
      await until(`the ${name} error`, () => $('.images-error'));
      await report('seen', `${name}|${text('.images-error')}|${$$('.images-ref-chip').length}`);
      await shot(`${name}-result`);
    }
    await withDialog('upload', await upload());
    const chip = await until('the reference chip', () => $('.images-ref-chip img'));
    await report('seen', `upload|${text('.images-error')}|${chip.getAttribute('src')}`);
    await shot('upload-result');
  }

  async function exportDialogs() {
    nav(0).click();
    const exporter = () => until('the export button', () => buttonNamed('Export log bundle'));
    await withDialog('export-cancel', await exporter());
    const message = () => $$('.router-diagnostics__message').map((node) => `${node.getAttribute('role')}:${node.textContent.trim()}`).join('|');
    await report('seen', `export-cancel|${message()}`);
    await shot('export-cancel-result');
    await withDialog('export', await exporter(), 3000);
    await report('seen', `export|${message()}`);
  }

  // The browser tests' layout check (served as /e2e-layout.js), in this real WebKit window at
  // its default size: every section as this run left it.
  async function layoutInWebKit() {
    const { layoutProblems } = await import('/e2e-layout.js');
    const found = [];
    for (const [index, name] of ['router', 'agents', 'api-keys', 'usage', 'images', 'logs', 'settings'].entries()) {
      nav(index).click();
      await sleep(1500);
      for (const problem of layoutProblems()) found.push(`${name}: ${problem}`);
    }
    await report('layout', `${window.innerWidth}x${window.innerHeight}|${found.join(';')}`);
  }

  run(
    async () => {
      await signIn();
      await saveKey();
      await makePicture();
      await saveDialogs();
      await uploadDialogs();
      await exportDialogs();
      await layoutInWebKit();
    },
    () => shot('failed'),
  );
})();
