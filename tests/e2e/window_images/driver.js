// Drives the built page in the trial program's window for window_images_test.sh, as a user
// would: sign in, save an API key, open Chat images, pick a chat model, send a message and
// wait for the picture. The test writes `const CONFIG = {...}` in front of this file;
// reports, waiting and the run are the shared ones of driver_support.js.
/* global CONFIG */
(() => {
  const { report, sleep, until, run, $, $$, enter, nav, choices, signIn, saveKey } = window.e2e;

  async function shot(name) {
    await sleep(400);
    await report('shot', name);
    await sleep(2500);
  }
  async function saveAndReportKey() {
    await saveKey(CONFIG.apiKey);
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

  run(
    async () => {
      await signIn();
      await saveAndReportKey();
      await openImages();
      await sendAndSeeImage();
    },
    () => shot('failed'),
  );
})();
