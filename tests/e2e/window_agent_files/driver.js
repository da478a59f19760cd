// Drives the built page in the trial program's window for window_agent_files_test.sh, as a
// user meets the Agent files the test has made. CONFIG.phase "files": the Claude Code file
// is a link, the OpenCode file read-only and the Codex file a FIFO; the driver reports what
// each card says, shows the link's planned content and leaves without a write. CONFIG.phase
// "journal": a write was interrupted and the file changed since; the driver reports the
// notice, keeps the files as they are (with the confirmation), and writes Claude Code.
// CONFIG.phase "limits": OpenCode's token limits in English and in Chinese, one typed alone
// and then both, each time written. CONFIG.phase "page" also types text into the number
// fields of Claude Code and Codex and reads how the cards' buttons break.
// Each state is reported as "seen <name>|<texts>" and shot ("shot <name>", waiting for the
// test's acknowledgement). The test writes `const CONFIG = {...}` in front of this file.
/* global CONFIG */
(() => {
  const { report, sleep, until, run, $, $$, visible, enter, buttonNamed, nav, choices, saveKey, acked, ackedShot: shot, chooseLanguage, leaveAgentPanel: leavePanel } = window.e2e;
  const squash = (text) => (text ?? '').replace(/\s+/g, ' ').trim();
  const textsOf = (root, selector) => [...root.querySelectorAll(selector)].map((node) => squash(node.textContent)).join(';');

  const seen = (name, ...parts) => report('seen', [name, ...parts.map(squash)].join('|'));
  const noKeyShown = () => {
    if (document.body.innerHTML.includes(CONFIG.apiKey)) throw new Error('the page shows the API key');
  };

  // Signed in once, the next start of the program may open without the gate: the page
  // counts as signed in once it has shown no gate for three seconds.
  async function signInIfAsked() {
    let open = 0;
    const gate = await until('the sign-in or the page', () => {
      const connect = buttonNamed('Connect GitCode account');
      if (connect !== null) return connect;
      open = nav(2) && !visible($('.identity-backdrop')) ? open + 1 : 0;
      return open >= 30 ? 'in' : null;
    }, 60_000);
    if (gate === 'in') return;
    gate.click();
    await until('the sign-in to finish', () => !visible($('.identity-backdrop')) && nav(2), 120_000);
  }

  const card = (agent) => $(`.agent-card[data-agent="${agent}"]`);
  const action = (agent) => $(`#agent-${agent}-action`);
  async function overview() {
    nav(1).click();
    await until('three cards', () => $('.agent-panel') === null && $$('.agent-card .agent-state').length === 3, 60_000);
    await sleep(500);
  }
  // What a card shows: its state, its reasons, its link note, its action and whether that can be pressed.
  function cardSeen(agent) {
    const node = card(agent);
    return [
      textsOf(node, '.agent-state'),
      textsOf(node, '.agent-recovery-reasons li'),
      textsOf(node, '.agent-card__link-note'),
      squash(action(agent)?.textContent),
      action(agent)?.disabled ? 'disabled' : 'enabled',
    ];
  }
  const panel = () => $('section.agent-panel');
  const failure = () => $('.agent-panel__notice--operation');
  async function editor(agent) {
    const button = await until(`the ${agent} action`, () => (action(agent)?.disabled === false ? action(agent) : null), 60_000);
    button.click();
    const box = await until(`the ${agent} editor`, () => (panel()?.dataset.phase === 'editing' ? panel().querySelector('.model-agent-panel') : null), 60_000);
    const select = await until('the primary model', () => {
      const node = [...box.querySelectorAll('label.option-field')].find((field) => squash(field.querySelector(':scope > span')?.textContent) === 'Primary model')?.querySelector('select');
      return node && choices(node).length > 0 ? node : null;
    });
    enter(select, choices(select).find((value) => value.startsWith('claude-')) ?? choices(select)[0]);
    await sleep(300);
  }
  const idleButton = () => {
    const node = $('.agent-panel__state--idle button');
    return node !== null && !node.disabled ? node : null;
  };

  async function filesPhase() {
    await overview();
    for (const [agent, state] of [['claude', 'linked'], ['opencode', 'read-only'], ['codex', 'fifo']]) {
      await seen(`card-${state}`, ...cardSeen(agent));
      await shot(`card-${state}`, card(agent));
    }
    // The link's planned content: shown masked, with where the link points; nothing to write.
    await editor('claude');
    const show = await until('the show button', idleButton);
    const label = squash(show.textContent);
    show.click();
    const shown = await until('the planned content', () => failure() ?? $('.agent-planned-content'), 90_000);
    if (shown === failure()) throw new Error(`showing the planned content failed: ${squash(shown.textContent)}`);
    noKeyShown();
    await seen(
      'linked-planned',
      label,
      textsOf(shown, '.agent-card__link-note'),
      textsOf(shown, '.fragment-card code'),
      textsOf(shown, '.fragment-card pre'),
      buttonNamed('Write selected Agents') === null ? 'no-write' : 'write',
    );
    await shot('linked-planned', shown);
    await leavePanel();
  }

  async function journalPhase() {
    await overview();
    const notice = await until('the stuck journal notice', () => $('.agent-stuck-journal'), 60_000);
    await seen('stuck', squash(notice.querySelector('h3')?.textContent), textsOf(notice, '.agent-stuck-journal__entries li'), ...cardSeen('claude'));
    await shot('stuck-journal', notice);
    (await until('the keep button', () => buttonNamed('Keep the files as they are now and re-enable writes'))).click();
    const confirm = await until('the confirmation', () => buttonNamed('Keep the files and re-enable writes'));
    await seen('stuck-confirm', textsOf(notice, '.agent-stuck-journal__confirm p'));
    await shot('stuck-confirm', notice);
    confirm.click();
    await until('the notice to go', () => $('.agent-stuck-journal') === null && $$('.agent-card .agent-state').length === 3, 60_000);
    await sleep(500);
    await seen('stuck-kept', ...cardSeen('claude'));
    await shot('stuck-kept', card('claude'));

    // Writes work again: Claude Code previewed and written.
    await editor('claude');
    (await until('the preview button', idleButton)).click();
    const review = await until('the preview', () => failure() ?? (panel()?.dataset.phase === 'previewing' ? $('.agent-panel__preview .preview-layout') : null), 90_000);
    if (review === failure()) throw new Error(`the preview failed: ${squash(review.textContent)}`);
    noKeyShown();
    const write = '.agent-panel__preview .approval-action > .control-button';
    (await until('the write button', () => ($(write)?.disabled === false ? $(write) : null))).click();
    const result = await until('the write result', () => $('.agent-results') ?? failure(), 90_000);
    await seen('written', result === failure() ? `failed ${squash(result.textContent)}` : result.querySelector('.result-ok') !== null ? 'ok' : squash(result.textContent));
    await shot('written', result);
    await leavePanel();
  }

  // OpenCode's token limits in one language: one typed alone marks the other and makes no
  // preview, both typed make the preview and the write.
  const LIMIT_LABELS = { en: ['Context limit', 'Output limit'], 'zh-CN': ['上下文上限', '输出上限'] };
  async function limitsIn(language, context, output) {
    await chooseLanguage(language);
    await overview();
    const button = await until('the opencode action', () => (action('opencode')?.disabled === false ? action('opencode') : null), 60_000);
    button.click();
    const box = await until('the opencode editor', () => (panel()?.dataset.phase === 'editing' ? panel().querySelector('.model-agent-panel') : null), 60_000);
    const tick = await until('a model to tick', () => box.querySelector('.catalog-list[role="group"] input[type="checkbox"]'));
    if (!tick.checked) tick.click();
    const settings = await until('the model settings', () => box.querySelector('details.model-settings'));
    settings.open = true;
    await sleep(300);
    const [contextLabel, outputLabel] = LIMIT_LABELS[language];
    const field = (label) =>
      [...settings.querySelectorAll('.limit-field')].find((node) => squash(node.querySelector('label > span')?.textContent) === label);
    const input = (label) => field(label).querySelector('input');
    const marks = () => [contextLabel, outputLabel].map((label) => `${input(label).getAttribute('aria-invalid')}:${textsOf(field(label), '.field-problem')}`).join(';');
    const hint = () => textsOf(panel(), '.validation-path');

    // Only one limit each way: the other is marked, and the preview is refused.
    for (const [typed, other] of [[outputLabel, contextLabel], [contextLabel, outputLabel]]) {
      enter(input(other), '');
      enter(input(typed), String(typed === contextLabel ? context : output));
      await sleep(300);
      idleButton()?.click();
      await sleep(1500);
      const name = typed === contextLabel ? 'context' : 'output';
      await seen(`limit-only-${name}-${language}`, marks(), hint(), panel()?.dataset.phase ?? '', $('.agent-panel__preview .preview-layout') === null ? 'no-preview' : 'preview');
      await shot(`limit-only-${name}-${language}`, field(other));
    }
    // Both: no mark, and the preview's planned content holds the two numbers.
    enter(input(outputLabel), String(output));
    await sleep(300);
    (await until('the preview button', idleButton)).click();
    const review = await until('the preview', () => failure() ?? (panel()?.dataset.phase === 'previewing' ? $('.agent-panel__preview .preview-layout') : null), 90_000);
    if (review === failure()) throw new Error(`the preview failed: ${squash(review.textContent)}`);
    const planned = textsOf(review, '.fragment-card pre').replace(/\s+/g, '');
    const limit = /"limit":\{[^}]*\}/.exec(planned)?.[0] ?? '';
    await seen(`limit-both-${language}`, limit);
    await shot(`limit-both-${language}`, review);
    const write = '.agent-panel__preview .approval-action > .control-button';
    (await until('the write button', () => ($(write)?.disabled === false ? $(write) : null))).click();
    const result = await until('the write result', () => $('.agent-results') ?? failure(), 90_000);
    await seen(`limit-written-${language}`, result === failure() ? `failed ${squash(result.textContent)}` : result.querySelector('.result-ok') !== null ? 'ok' : squash(result.textContent));
    await leavePanel();
  }

  // ---- the page's own words and layout, in one language ----------------------------------
  // CONFIG.phase "page": the user's own opencode.json and no write of ours yet. From the
  // overview scrolled to its end the OpenCode panel opens at its top; text in a limit field
  // is marked as no whole number; the Format JSON buttons keep one line; the preview's
  // approval box names the member the write replaces, under the drift approval, and what the
  // write keeps and the sensitive backup are in the page's language; the API key card says
  // how the key file is kept on Linux. The write is made in the last language.
  // CONFIG.phase "half": the file's model limit then lost its output member: the editor
  // comes up with the model, its output limit marked, and no preview.
  const scrollArea = () => $('.main-scroll');
  async function openOpencode() {
    const button = await until('the opencode action', () => (action('opencode')?.disabled === false ? action('opencode') : null), 60_000);
    button.click();
    const box = await until('the opencode editor', () => (panel()?.dataset.phase === 'editing' ? panel().querySelector('.model-agent-panel') : null), 60_000);
    await sleep(500);
    return box;
  }
  const limitInput = (settings, index) => settings.querySelectorAll('.limit-field input')[index];
  const limitMarks = (settings) =>
    [...settings.querySelectorAll('.limit-field')].map((node) => `${node.querySelector('input').getAttribute('aria-invalid')}:${textsOf(node, '.field-problem')}`).join(';');
  // How many lines a button's words take.
  const linesOf = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    return new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.top))).size;
  };

  async function pageIn(language, write) {
    await chooseLanguage(language);
    nav(2).click();
    await seen(`key-note-${language}`, squash((await until('the key card note', () => $('.apikey-card__tips-note')))?.textContent));
    await overview();
    const area = scrollArea();
    area.scrollTop = area.scrollHeight;
    await sleep(300);
    const left = area.scrollTop;
    const box = await openOpencode();
    await seen(`panel-top-${language}`, `${left > 0 ? 'scrolled' : 'not scrolled'}`, String(scrollArea().scrollTop));
    await shot(`panel-top-${language}`);

    const tick = await until('a model to tick', () => box.querySelector('.catalog-list[role="group"] input[type="checkbox"]'));
    if (!tick.checked) tick.click();
    const settings = await until('the model settings', () => box.querySelector('details.model-settings'));
    settings.open = true;
    await sleep(300);
    // Text in a limit field, beside a number and then in both.
    enter(limitInput(settings, 1), '8000');
    enter(limitInput(settings, 0), 'abc');
    await sleep(300);
    await seen(`limit-text-${language}`, limitMarks(settings));
    enter(limitInput(settings, 1), 'abc');
    await sleep(300);
    idleButton()?.click();
    await sleep(1500);
    await seen(
      `limit-texts-${language}`,
      limitMarks(settings),
      textsOf(panel(), '.validation-path'),
      $('.agent-panel__preview .preview-layout') === null ? 'no-preview' : 'preview',
    );
    await shot(`limit-text-${language}`, settings.querySelector('.limit-field'));
    enter(limitInput(settings, 0), '');
    enter(limitInput(settings, 1), '');
    await sleep(300);
    const formats = [...box.querySelectorAll('.object-field__actions .text-button, .editor-actions .text-button')];
    await seen(`format-json-${language}`, `${window.innerWidth}`, formats.map((node) => `${squash(node.textContent)}:${linesOf(node)}`).join(';'));
    await seen(`object-labels-${language}`, textsOf(settings, '.typed-grid label > span'));
    await shot(`format-json-${language}`, formats[0]);

    (await until('the preview button', idleButton)).click();
    const review = await until('the preview', () => failure() ?? (panel()?.dataset.phase === 'previewing' ? $('.agent-panel__preview .preview-layout') : null), 90_000);
    if (review === failure()) throw new Error(`the preview failed: ${squash(review.textContent)}`);
    const boundary = $('.agent-panel__preview .approval-boundary');
    await seen(
      `approval-${language}`,
      squash(boundary?.querySelector('h4')?.textContent),
      textsOf(boundary ?? document.createElement('div'), '.preview-drift label.approval-check'),
      textsOf(boundary ?? document.createElement('div'), '.preview-drift .collision'),
    );
    const effect = [...review.querySelectorAll('.effect-card')].find((node) => node.textContent.includes('opencode.json'));
    await seen(
      `effect-${language}`,
      textsOf(effect, '.effect-card__sensitive'),
      [...effect.querySelectorAll('p')].map((node) => squash(node.textContent)).filter((line) => /^(Preserves|保留)/.test(line)).join(';'),
    );
    await shot(`approval-${language}`, boundary);
    if (write) {
      for (const check of $$('.agent-panel__preview label.approval-check input')) if (!check.checked) check.click();
      const button = '.agent-panel__preview .approval-action > .control-button';
      (await until('the write button', () => ($(button)?.disabled === false ? $(button) : null))).click();
      const result = await until('the write result', () => $('.agent-results') ?? failure(), 90_000);
      await seen(`page-written-${language}`, result === failure() ? `failed ${squash(result.textContent)}` : result.querySelector('.result-ok') !== null ? 'ok' : squash(result.textContent));
    }
    await leavePanel();
  }

  // The number fields of Claude Code and Codex in one language: text that is no whole number
  // ("abc", "1e") is marked, named under the buttons and makes no preview; whole numbers
  // clear the marks and the preview's planned content holds them.
  async function numbersIn(language) {
    await chooseLanguage(language);
    for (const agent of ['claude', 'codex']) {
      await overview();
      (await until(`the ${agent} action`, () => (action(agent)?.disabled === false ? action(agent) : null), 60_000)).click();
      const box = await until(`the ${agent} editor`, () => (panel()?.dataset.phase === 'editing' ? panel().querySelector('.model-agent-panel') : null), 60_000);
      const select = await until(`the ${agent} model`, () => {
        const node = box.querySelector('label.option-field select');
        return node && choices(node).length > 0 ? node : null;
      });
      enter(select, choices(select).find((value) => value.startsWith(agent === 'claude' ? 'claude-' : 'gpt-')) ?? choices(select)[0]);
      await sleep(300);
      const fields = () => [...box.querySelectorAll('.number-field')];
      const inputs = () => fields().map((node) => node.querySelector('input'));
      const marks = () => fields().map((node) => `${squash(node.querySelector('label > span')?.textContent)}=${node.querySelector('input').getAttribute('aria-invalid')}:${textsOf(node, '.field-problem')}`).join(';');
      const previewShown = () => ($('.agent-panel__preview .preview-layout') === null ? 'no-preview' : 'preview');
      const [first, second] = inputs();
      enter(first, 'abc');
      enter(second, '1e');
      await sleep(300);
      idleButton()?.click();
      await sleep(1500);
      await seen(`numbers-${agent}-${language}`, marks(), inputs().map((node) => node.value).join(';'), textsOf(panel(), '.validation-path'), previewShown());
      await shot(`numbers-${agent}-${language}`, box);
      enter(inputs()[0], '200000');
      enter(inputs()[1], '8000');
      await sleep(300);
      const cleared = marks();
      (await until('the preview button', idleButton)).click();
      const review = await until('the preview', () => failure() ?? (panel()?.dataset.phase === 'previewing' ? $('.agent-panel__preview .preview-layout') : null), 90_000);
      if (review === failure()) throw new Error(`the preview failed: ${squash(review.textContent)}`);
      const planned = textsOf(review, '.fragment-card pre');
      await seen(`numbers-whole-${agent}-${language}`, cleared, ['200000', '8000'].map((number) => `${number}:${planned.includes(number)}`).join(';'));
      await leavePanel();
    }
  }

  // How the words of each Agent card's buttons break into lines: the text of each line,
  // joined by " / ".
  const linesText = (node) => {
    const text = node.firstChild;
    if (text === null || text.nodeType !== Node.TEXT_NODE) return squash(node.textContent);
    const range = document.createRange();
    const lines = [];
    let top = null;
    for (let at = 0; at < text.length; at += 1) {
      range.setStart(text, at);
      range.setEnd(text, at + 1);
      const rect = [...range.getClientRects()].find((box) => box.width > 0);
      if (rect === undefined) {
        if (lines.length > 0) lines[lines.length - 1] += text.data[at];
        continue;
      }
      if (top === null || Math.abs(rect.top - top) > 2) lines.push('');
      top = rect.top;
      lines[lines.length - 1] += text.data[at];
    }
    return lines.map((line) => line.trim()).join(' / ');
  };
  async function cardButtonsIn(language) {
    await chooseLanguage(language);
    await overview();
    await until('the opencode cleanup button', () => $('#agent-opencode-cleanup'), 60_000);
    const buttons = $$('.agent-card__actions button');
    await seen(`card-buttons-${language}`, `${window.innerWidth}`, buttons.map(linesText).join(';'));
    await shot(`card-buttons-${language}`, $('.agent-card[data-agent="opencode"]'));
  }

  async function halfLimitIn(language) {
    await chooseLanguage(language);
    await overview();
    const box = await openOpencode();
    const settings = await until('the model settings', () => box.querySelector('details.model-settings'));
    settings.open = true;
    await sleep(300);
    const ticked = [...box.querySelectorAll('.catalog-list[role="group"] input[type="checkbox"]')].filter((node) => node.checked).length;
    idleButton()?.click();
    await sleep(1500);
    await seen(
      `half-limit-${language}`,
      `${ticked} ticked`,
      [...settings.querySelectorAll('.limit-field input')].map((node) => node.value).join(';'),
      limitMarks(settings),
      textsOf(panel(), '.validation-path'),
      $('.agent-panel__preview .preview-layout') === null ? 'no-preview' : 'preview',
    );
    await shot(`half-limit-${language}`, settings.querySelector('.limit-field'));
    await leavePanel();
  }

  // OpenCode's cleanup preview after the user set their own key in our provider and we wrote
  // again: each list of settings under its heading, the box's sentences, in both languages;
  // then the cleanup, in Chinese.
  async function cleanupWords() {
    await chooseLanguage('en');
    await overview();
    (await until('the opencode action', () => (action('opencode')?.disabled === false ? action('opencode') : null), 60_000)).click();
    const box = await until('the opencode editor', () => (panel()?.dataset.phase === 'editing' ? panel().querySelector('.model-agent-panel') : null), 60_000);
    const tick = await until('a model to tick', () => box.querySelector('.catalog-list[role="group"] input[type="checkbox"]'));
    if (!tick.checked) tick.click();
    await sleep(300);
    (await until('the preview button', idleButton)).click();
    const review = await until('the preview', () => failure() ?? (panel()?.dataset.phase === 'previewing' ? $('.agent-panel__preview .preview-layout') : null), 90_000);
    if (review === failure()) throw new Error(`the preview failed: ${squash(review.textContent)}`);
    for (const approval of $$('.agent-panel__preview .approval-check input[type="checkbox"]')) if (!approval.checked) approval.click();
    const write = '.agent-panel__preview .approval-action > .control-button';
    (await until('the write button', () => ($(write)?.disabled === false ? $(write) : null))).click();
    const result = await until('the write result', () => $('.agent-results') ?? failure(), 90_000);
    await seen('cleanup-rewritten', result === failure() ? `failed ${squash(result.textContent)}` : result.querySelector('.result-ok') !== null ? 'ok' : squash(result.textContent));
    await leavePanel();

    for (const language of ['en', 'zh-CN']) {
      await chooseLanguage(language);
      await overview();
      (await until('the opencode cleanup', () => ($('#agent-opencode-cleanup')?.disabled === false ? $('#agent-opencode-cleanup') : null), 60_000)).click();
      const shown = await until('the cleanup preview', () => $('.agent-cleanup .cleanup-preview-layout') ?? $('.agent-cleanup .cleanup-alert'), 90_000);
      if (shown.matches('.cleanup-alert')) throw new Error(`the cleanup preview failed: ${squash(shown.textContent)}`);
      noKeyShown();
      // Every heading of the lists with its settings under it.
      const section = shown.querySelector('.preview-main section.preview-agent');
      const lists = [...section.querySelectorAll('ul')];
      const whole = lists.length === section.querySelectorAll('h4').length && lists.every((list) => list.children.length > 0);
      await seen(
        `cleanup-preview-${language}`,
        textsOf(section, 'h4'),
        lists.map((list) => textsOf(list, 'li')).join('/'),
        textsOf(shown, '.cleanup-retention-notes li[class^="cleanup-auth-"]'),
        textsOf(shown, '.cleanup-retention-notes li:not([class])'),
        whole ? 'no-empty-heading' : 'empty-heading',
      );
      await shot(`cleanup-preview-${language}`, shown);
      if (language === 'zh-CN') {
        const approve = $('.cleanup-drift-approval input');
        if (approve !== null && !approve.checked) approve.click();
        const clean = '.cleanup-approval-rail .approval-action > .control-button';
        (await until('the cleanup button', () => ($(clean)?.disabled === false ? $(clean) : null))).click();
        const done = await until('the cleanup result', () => $('.cleanup-results') ?? $('.agent-cleanup .cleanup-alert'), 90_000);
        await seen('cleanup-done', done.matches('.cleanup-results') && done.querySelector('.result-ok') !== null ? 'ok' : squash(done.textContent));
        await shot('cleanup-done', done);
        (await until('the finish button', () => $('.cleanup-results > .control-button'))).click();
      } else {
        (await until('the back button', () => $('.agent-cleanup .cleanup-header .text-button'))).click();
      }
      await until('the overview', () => $('.agent-cleanup') === null, 60_000);
    }
  }

  run(
    async () => {
      await signInIfAsked();
      await saveKey(CONFIG.apiKey);
      if (CONFIG.phase === 'files') await filesPhase();
      else if (CONFIG.phase === 'cleanup') {
        await cleanupWords();
        await chooseLanguage('en');
      } else if (CONFIG.phase === 'limits') {
        await limitsIn('en', 200000, 32000);
        await limitsIn('zh-CN', 128000, 16000);
        await chooseLanguage('en');
      } else if (CONFIG.phase === 'page') {
        await pageIn('en', false);
        await numbersIn('en');
        await pageIn('zh-CN', true);
        await numbersIn('zh-CN');
        await cardButtonsIn('zh-CN');
        await cardButtonsIn('en');
        await chooseLanguage('en');
      } else if (CONFIG.phase === 'half') {
        await halfLimitIn('en');
        await halfLimitIn('zh-CN');
        await chooseLanguage('en');
      } else if (CONFIG.phase === 'occupied') {
        for (const language of ['en', 'zh-CN']) {
          await chooseLanguage(language);
          nav(0).click();
          const detail = await until('the occupied port', () => ($('.primary-panel')?.textContent.includes(language === 'en' ? 'An unknown process' : '未知进程') ? $('.instrument__copy p') : null), 90_000);
          await seen(`occupied-${language}`, squash(detail.textContent));
          await shot(`occupied-${language}`, detail);
        }
        await chooseLanguage('en');
      } else await journalPhase();
    },
    () => shot('failed'),
  );
})();
