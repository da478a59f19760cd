// Drives the built page in the trial program's window for window_images_test.sh, as a user
// would: sign in, save and delete the API key a few times, save it, open Chat images, pick a
// chat model, send a message and wait for the picture, then stop and start the router. The test writes `const CONFIG = {...}` in front of this file;
// reports, waiting and the run are the shared ones of driver_support.js.
/* global CONFIG */
(() => {
  const { report, sleep, until, run, $, $$, enter, nav, choices, buttonNamed, signIn, saveKey } = window.e2e;

  async function shot(name) {
    await sleep(400);
    await report('shot', name);
    await sleep(2500);
  }
  async function saveAndReportKey() {
    await saveKey(CONFIG.apiKey);
    await report('keysaved', $('.apikey-card__meta dd')?.textContent ?? '');
  }

  // The API key section's form once it shows `state` ("saved" or "absent") and takes input
  // again, with the milliseconds since `since`.
  async function keyAnswered(state, since) {
    await until(`the key ${state}`, () => {
      const card = $(`.apikey-card[data-state="${state}"]`);
      const submit = $('.apikey-card__form button[type="submit"]');
      return card !== null && submit !== null && !submit.disabled;
    });
    return Math.round(performance.now() - since);
  }
  // What Chat images says once its readiness is known: connection line and alert.
  async function imagesReadiness() {
    nav(4).click();
    const conn = await until('a readiness answer', () => {
      const line = $('.images-conn');
      return line !== null && line.textContent !== 'Checking' ? line : null;
    });
    return `${conn.textContent}|${$('.images-alert')?.textContent ?? ''}`;
  }
  // Saving and deleting the key, three times each, each answered at once; the Chat images
  // section, opened after each, shows the key as it now is.
  async function keyRounds() {
    for (let round = 1; round <= 3; round += 1) {
      nav(2).click();
      const input = await until('the key field', () => $('.apikey-card__form input'));
      enter(input, `${CONFIG.apiKey}-${round}`);
      let since = performance.now();
      input.form.requestSubmit();
      const saved = await keyAnswered('saved', since);
      await report('keysave', `${saved}|${await imagesReadiness()}`);
      nav(2).click();
      (await until('the delete button', () => buttonNamed('Delete saved key'))).click();
      const confirm = await until('the confirmation', () => buttonNamed('Delete key'));
      since = performance.now();
      confirm.click();
      const deleted = await keyAnswered('absent', since);
      await report('keydelete', `${deleted}|${await imagesReadiness()}`);
    }
  }

  // The router stopped and started again outside the section (as the tray does, through the
  // same orchestration) while Chat images is shown: its connection line follows.
  async function routerUnderImages() {
    const line = () => $('.images-conn')?.textContent ?? '';
    const alert = () => $('.images-alert')?.textContent ?? '';
    await until('a connected section', () => line() === 'Connected');
    const shell = window.__LORQ_SHELL__;
    await shell.invoke('router_stop', {});
    await until('the section to see the stopped router', () => line() === 'Not ready', 30_000);
    await report('routerstopped', `${line()}|${alert()}`);
    await shot('03-images-router-stopped');
    await shell.invoke('router_start', { owner: 'desktop' });
    await until('the section to see the started router', () => line() === 'Connected', 60_000);
    await report('routerstarted', `${line()}|${alert()}`);
  }

  async function openImages() {
    nav(4).click();
    await until('one conversation', () => $$('.images-roll').length === 1);
    // The new conversation has the defaults the trial catalogs list; a model it did not get
    // the user picks.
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

  run(
    async () => {
      await signIn();
      await keyRounds();
      await saveAndReportKey();
      await openImages();
      await sendAndSeeImage();
      await routerUnderImages();
    },
    () => shot('failed'),
  );
})();
