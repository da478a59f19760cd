// Drives the built page in the trial program's window for window_images_test.sh, as a user
// would: sign in, save an API key, open Chat images, pick a chat model, send a message and
// wait for the picture. The test writes `const CONFIG = {...}` in front of this file.
// Each step is reported as a command of its own ("e2e_<step>_<hex of a text>"), which the
// shell answers "not found" and records in its test events; "e2e_shot_<name>" asks the test
// for a screenshot.
/* global CONFIG */
(() => {
  const shell = window.__LORQ_SHELL__;
  const hex = (text) => [...new TextEncoder().encode(String(text))].map((b) => b.toString(16).padStart(2, '0')).join('');
  const report = (step, text = '') => shell.invoke(`e2e_${step}_${hex(text)}`, {}).catch(() => undefined);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => [...document.querySelectorAll(selector)];
  const visible = (node) => node !== null && node.getClientRects().length > 0;

  async function until(what, test, timeoutMs = 90_000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const value = test();
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(100);
    }
  }
  async function shot(name) {
    await sleep(400);
    await report('shot', name);
    await sleep(2500);
  }
  // Sets a field's value the way typing does, so React sees it.
  function enter(node, value) {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(node), 'value').set;
    setter.call(node, value);
    node.dispatchEvent(new Event('input', { bubbles: true }));
    node.dispatchEvent(new Event('change', { bubbles: true }));
  }
  const buttonNamed = (text) =>
    $$('button').find((node) => visible(node) && !node.disabled && node.textContent.trim() === text) ?? null;
  const nav = (index) => $$('nav .nav-item')[index];
  // A dial's options that name a model (the first option may be the empty choice).
  const choices = (select) => [...select.options].map((option) => option.value).filter((value) => value !== '');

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
    await report('keysaved', $('.apikey-card__meta dd')?.textContent ?? '');
  }

  async function openImages() {
    nav(4).click();
    await until('one conversation', () => $$('.images-roll').length === 1);
    // The trial catalog lacks the workbench's default chat model: the user picks one, as
    // for any model the new conversation did not get.
    for (const label of ['Chat model', 'Image model']) {
      const dial = `.images-dials select[aria-label="${label}"]`;
      const select = await until(`the ${label} dial`, () => ($(dial) !== null && choices($(dial)).length > 0 ? $(dial) : null));
      if (select.value !== '') continue;
      const wanted = choices(select)[0];
      enter(select, wanted);
      await until(`${label} ${wanted}`, () => $(dial)?.value === wanted);
    }
    const ready = await until('a usable conversation', () => {
      const send = $('.images-send:not(.is-stop)');
      return $('.images-alert') === null && send !== null && $('.images-composer textarea') !== null ? send : null;
    });
    const dials = $$('.images-dials select').map((select) => select.value);
    await report('ready', dials.join('|'));
    await shot('01-images-ready');
    return ready;
  }

  async function sendAndSeeImage() {
    enter($('.images-composer textarea'), CONFIG.message);
    await sleep(200);
    const send = await until('the send button', () => {
      const node = $('.images-send:not(.is-stop)');
      return node !== null && !node.disabled ? node : null;
    });
    send.click();
    const picture = await until(
      'the generated picture',
      () => {
        const img = $('.images-print img');
        return img !== null && img.complete && img.naturalWidth > 0 ? img : null;
      },
      120_000,
    );
    // The send ends after the picture arrived; the view is shot once it is settled.
    await until('the send to end', () => $('.images-send.is-stop') === null && $('.images-send') !== null);
    await sleep(1000);
    picture.scrollIntoView({ block: 'center' });
    const answer = $$('.images-bubble:not(.images-bubble--user) .images-paper').map((node) => node.textContent);
    await report('image', `${picture.getAttribute('src')}|${picture.naturalWidth}x${picture.naturalHeight}`);
    await report('answer', answer.join('|'));
    await shot('02-images-picture');
  }

  async function run() {
    if (window.localStorage.getItem('lorq-router.language') !== 'en') {
      window.localStorage.setItem('lorq-router.language', 'en');
      window.location.reload();
      return;
    }
    try {
      await signIn();
      await saveKey();
      await openImages();
      await sendAndSeeImage();
      await report('done');
    } catch (error) {
      await shot('failed');
      await report('failed', String(error?.message ?? error));
    }
  }
  window.addEventListener('load', () => void run());
})();
