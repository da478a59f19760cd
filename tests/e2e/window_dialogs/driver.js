// Drives the built page in the trial program's window for window_dialogs_test.sh: sign in,
// save an API key, make a picture in Chat images, then press Save, Upload, Export log
// bundle and the OpenCode panel's Export and Import canonical config (Import in both
// languages), each once to be cancelled and once (or more) to be answered, and in both
// languages an import of a broken file and an export into a folder gone meanwhile. For each
// press it reports "dialog <name>" and waits until the test has answered the real dialog and
// touched /e2e-ack/<name>; then it reports what the page shows. A download the page starts
// itself is reported as "notice <name>", for the test to find the window's notice and close
// it. "place <what>" asks the test to change the data folder (a file at the Agent state
// folder's place, the folder back) and waits for /e2e-ack/place-<what>. The test writes
// `const CONFIG = {...}` in front of this file.
/* global CONFIG */
(() => {
  const { report, sleep, until, run, $, $$, visible, enter, buttonNamed, nav, choices, signIn, saveKey, acked, ackedShot: shot, chooseLanguage } = window.e2e;
  const labelled = (label) => $$(`button[aria-label="${label}"]`).find((node) => visible(node) && !node.disabled) ?? null;
  const text = (selector) => $$(selector).map((node) => node.textContent.trim()).join('|');

  // Presses `button`, has the test answer the dialog it opens, and waits `settle` ms.
  async function withDialog(name, button, settle = 1500) {
    button.click();
    await report('dialog', name);
    await acked(name);
    await sleep(settle);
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

  const exportMessage = () =>
    $$('.router-diagnostics__message').map((node) => `${node.getAttribute('role')}:${node.textContent.trim()}`).join('|');

  async function exportDialogs() {
    nav(0).click();
    const exporter = () => until('the export button', () => buttonNamed('Export log bundle'));
    await withDialog('export-cancel', await exporter());
    const message = exportMessage;
    await report('seen', `export-cancel|${message()}`);
    await shot('export-cancel-result');
    await withDialog('export', await exporter(), 3000);
    await report('seen', `export|${message()}`);
    await refusedBundles('', exporter);
  }

  // Log bundles that cannot be written, each said with the file and its cause: a file in
  // /proc, whose folder is there but takes no new file, and a file in a folder below one
  // that went while the chooser asked whether to replace it (the bundle makes no folder).
  async function refusedBundles(suffix, exporter) {
    for (const name of [`export-proc${suffix}`, `export-gone-sub${suffix}`]) {
      const before = exportMessage();
      await withDialog(name, await exporter(), 3000);
      await until(`the ${name} refusal`, () => exportMessage() !== before && exportMessage().startsWith('alert:'));
      await report('seen', `${name}|${exportMessage()}`);
      await shot(`${name}-result`);
    }
  }

  // The OpenCode panel with a model ticked: its export answered with a path, which the panel
  // names beside the Export button, inside the window; then dismissed, which takes that back
  // and says nothing. Then a download the page starts itself (a link to a blob with a
  // download attribute), which the window refuses with its notice.
  async function openOpenCode() {
    nav(1).click();
    const action = await until('the OpenCode action', () => ($('#agent-opencode-action')?.disabled === false ? $('#agent-opencode-action') : null), 60_000);
    action.click();
    return until('the OpenCode editor', () => ($('section.agent-panel')?.dataset.phase === 'editing' ? $('section.agent-panel .model-agent-panel') : null), 60_000);
  }

  async function modelConfigDialogs() {
    const editor = await openOpenCode();
    const model = await until('the gpt-5 box', () =>
      [...editor.querySelectorAll('label')].find((label) => label.textContent.trim() === 'gpt-5')?.querySelector('input[type="checkbox"]') ?? null);
    if (!model.checked) model.click();
    const fallback = () => [...editor.querySelectorAll('label.option-field')].find((box) => box.querySelector(':scope > span')?.textContent.trim() === 'Default model')?.querySelector('select');
    await until('gpt-5 as the default model', () => model.checked && fallback()?.value === 'gpt-5');
    const notices = () => $$('section.agent-panel [role="alert"], section.agent-panel .agent-panel__notice').map((node) => node.textContent.trim()).join('|');
    const exporter = () => until('the export button', () => buttonNamed('Export canonical config'));
    // Whether the export's line is drawn whole inside the window.
    const noticeInView = () => {
      const box = $('.agent-panel__export-notice')?.getBoundingClientRect();
      return box !== undefined && box.top >= 0 && box.bottom <= window.innerHeight ? 'in view' : 'out of view';
    };
    await withDialog('model-export', await exporter());
    await report('seen', `model-export|${notices()}|${noticeInView()}`);
    await shot('model-export-result');
    await withDialog('model-export-cancel', await exporter());
    await report('seen', `model-export-cancel|${notices()}`);
    await modelConfigImports('en', notices);
    await leavePanel();

    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob(['{"made":"by the page"}'], { type: 'application/json' }));
    link.download = 'page-made.json';
    document.body.append(link);
    link.click();
    link.remove();
    await report('notice', 'download-refused');
    await acked('download-refused');
    await report('seen', `download-refused|${location.href}`);
  }

  // Import canonical config through the native open dialog: in English dismissed (nothing
  // changes), answered with a FIFO (refused with its reason under the button) and with the
  // file the export wrote (the draft is then the imported one, and the file is named under
  // the button); in Chinese answered with that file. Then, in either language, the
  // transfers that fail (refusedTransfers).
  async function modelConfigImports(language, notices) {
    const english = language === 'en';
    const importer = () => until('the import button', () => buttonNamed(english ? 'Import canonical config' : '导入规范配置'));
    const source = () => $('section.agent-panel .source-note')?.textContent.trim() ?? '';
    const imported = english ? 'imported configuration' : '已导入配置';
    if (english) {
      const before = `${notices()}|${source()}`;
      await withDialog('model-import-cancel', await importer());
      const after = `${notices()}|${source()}`;
      await report('seen', `model-import-cancel|${after === before ? 'unchanged' : `${before} -> ${after}`}`);
      await withDialog('model-import-fifo', await importer());
      await until('the refused FIFO', () => $('.agent-panel__export-notice'));
      await report('seen', `model-import-fifo|${notices()}`);
      await shot('model-import-fifo-result');
    }
    await withDialog(english ? 'model-import' : 'model-import-zh', await importer());
    // The draft is the imported one, and the line under the button names the file read.
    await until('the imported draft', () => source().includes(imported) && $('.agent-panel__export-notice[role="status"]') !== null);
    await report('seen', `${english ? 'model-import' : 'model-import-zh'}|${notices()}|${source()}`);
    await shot(`model-import-${language}-result`);
    await refusedTransfers(english ? '' : '-zh', notices, importer);
    await halfLimitImport(english ? '' : '-zh', notices, importer);
  }

  // An import of a model whose limit lacks its context member: said with the model and the
  // member missing, in the page's language, not as where reading stopped.
  async function halfLimitImport(suffix, notices, importer) {
    const name = `model-import-half${suffix}`;
    const line = () => $('.agent-panel__export-notice')?.textContent.trim() ?? '';
    const before = line();
    await withDialog(name, await importer());
    await until(`the ${name} refusal`, () => $('.agent-panel__export-notice[role="alert"]') !== null && line() !== before);
    await report('seen', `${name}|${notices()}`);
    await shot(`${name}-result`);
  }

  // The transfers that fail, each said under the buttons in the page's language with the
  // file's path and why: an import of a file with a syntax error (where reading stopped)
  // and an export into a folder that was removed while the dialog asked whether to replace
  // the file in it.
  async function refusedTransfers(suffix, notices, importer) {
    const english = suffix === '';
    const exporter = () => until('the export button', () => buttonNamed(english ? 'Export canonical config' : '导出规范配置'));
    const line = () => $('.agent-panel__export-notice')?.textContent.trim() ?? '';
    for (const [name, button] of [
      [`model-import-broken${suffix}`, importer],
      [`model-export-gone${suffix}`, exporter],
      [`model-export-gone-sub${suffix}`, exporter],
      [`model-export-proc${suffix}`, exporter],
    ]) {
      const before = line();
      await withDialog(name, await button());
      await until(`the ${name} refusal`, () => $('.agent-panel__export-notice[role="alert"]') !== null && line() !== before);
      await report('seen', `${name}|${notices()}`);
      await shot(`${name}-result`);
    }
  }

  // A file where the Agent state folder belongs, which the test puts there and takes away
  // again: the Agents section, opened afresh, says which path and what to do in the page's
  // language (not that the manager failed); with the folder back, "Detect again" shows the
  // three Agents. Starts in another section.
  async function stateFolderFile(language) {
    const alert = () => $('.agents-workbench > div.agent-alert');
    await report('place', `state-file-${language}`);
    await acked(`place-state-file-${language}`);
    nav(1).click();
    await until('the state folder refusal', alert, 60_000);
    await report('seen', `state-file-${language}|${alert().querySelector('span').textContent.trim()}`);
    await shot(`state-file-${language}`);
    await report('place', `state-folder-${language}`);
    await acked(`place-state-folder-${language}`);
    alert().querySelector('button').click();
    await until('the Agents detected again', () => alert() === null && $$('.agent-card .agent-state').length === 3, 60_000);
    await report('seen', `state-folder-${language}|${$$('.agent-card').length} Agents`);
  }

  // Where the section just opened stands: the scrolling area's offset and how far its first
  // box is from the area's top; empty when it opens at its top.
  function openedAt() {
    const area = $('.main-scroll');
    const first = [...$('.main-scroll__content').children].find((child) => child.getBoundingClientRect().height > 0);
    const offset = Math.round(first.getBoundingClientRect().top - area.getBoundingClientRect().top - parseFloat(getComputedStyle(area).paddingTop));
    return area.scrollTop === 0 && offset === 0 ? '' : `scroll ${area.scrollTop}, first box ${offset} px from the top`;
  }

  // The browser tests' layout check (served as /e2e-layout.js) in this real WebKit window:
  // every section as this run left it, at the window's size and in the page's language now.
  // Each is opened after the one before was scrolled to its end, and must open at its top.
  async function layoutWalk(label) {
    const { layoutProblems } = await import('/e2e-layout.js');
    const found = [];
    for (const [index, name] of ['router', 'agents', 'api-keys', 'usage', 'images', 'logs', 'settings'].entries()) {
      const area = $('.main-scroll');
      const leaving = $('main').dataset.section !== name;
      if (leaving) area.scrollTop = area.scrollHeight;
      const left = area.scrollTop;
      nav(index).click();
      // A section's chunk is fetched when it is first opened; its data follows.
      await until(`the ${name} section`, () => $(`main[data-section="${name}"]`) !== null && $('.section-placeholder') === null);
      await sleep(600);
      const opened = leaving ? openedAt() : '';
      if (opened !== '') found.push(`${name}: opened at ${opened} after the section before was scrolled to ${left}`);
      for (const problem of layoutProblems()) found.push(`${name}: ${problem}`);
      await shot(`layout-${label}-${name}`);
    }
    await agentStatesWalk(label, found);
    await report('layout', `${label}|${window.innerWidth}x${window.innerHeight}|${found.join(';')}`);
  }

  const failure = '.agent-panel__notice--operation';
  const discard = '.danger-dialog__actions .control-button--danger';
  const overviewShown = () => $('.agent-panel') === null && $('.agent-cleanup') === null && $$('.agent-card').length === 3;
  // Back to the overview as a user goes: the panel's back button, then "discard" when asked
  // (a write's result may first go back to the editor).
  async function leavePanel() {
    for (const end = Date.now() + 60_000; Date.now() < end; await sleep(1000)) {
      if (overviewShown()) return;
      if ($(discard) !== null) $(discard).click();
      else $('.agent-panel__header > .text-button, .cleanup-header .text-button')?.click();
    }
    throw new Error('timed out going back to the Agent overview');
  }

  // The write preview of Codex with a model of the trial catalog.
  async function codexPreview() {
    nav(1).click();
    const action = await until('the Codex action', () => ($('#agent-codex-action')?.disabled === false ? $('#agent-codex-action') : null), 60_000);
    action.click();
    const model = '.agent-panel[data-phase="editing"] .model-agent-panel select';
    const select = await until('the Codex model', () => ($(model) !== null && choices($(model)).length > 0 ? $(model) : null), 60_000);
    // Another model than the one shown, so that the draft is the user's own.
    enter(select, choices(select).find((value) => value !== select.value) ?? choices(select)[0]);
    const previewButton = '.agent-panel__state--idle button';
    (await until('the preview button', () => ($(previewButton)?.disabled === false ? $(previewButton) : null))).click();
    await until('the Codex preview', () => $(failure) ?? $('.agent-panel[data-phase="previewing"] .preview-layout'), 90_000);
    if ($(failure) !== null) throw new Error(`the Codex preview failed: ${$(failure).textContent}`);
    await sleep(500);
  }

  // Codex written once, so that its cleanup can be previewed.
  async function writeCodex() {
    await codexPreview();
    for (const box of $$('.agent-panel__preview label.approval-check input')) if (!box.checked) box.click();
    const write = '.agent-panel__preview .approval-action > .control-button';
    (await until('the write button', () => ($(write)?.disabled === false ? $(write) : null))).click();
    const result = await until('the write of Codex', () => $('.agent-results') ?? $(failure), 90_000);
    if ($(failure) !== null || result.querySelector('.result-ok') === null) throw new Error(`the write of Codex failed: ${result.textContent}`);
    await leavePanel();
  }

  const codexCleanup = () => ($('#agent-codex-cleanup')?.disabled === false ? $('#agent-codex-cleanup') : null);

  // The Agents section's states, each checked like a section: the write preview of Codex,
  // the question when leaving its unwritten draft, and the cleanup of Codex (after one
  // write): its preview, then, confirmed, its result. The cleanup leaves Codex unmanaged, so
  // each walk writes it again first.
  async function agentStatesWalk(label, found) {
    const { layoutProblems } = await import('/e2e-layout.js');
    const check = async (state) => {
      for (const problem of layoutProblems()) found.push(`${state}: ${problem}`);
      await shot(`layout-${label}-${state}`);
    };
    await codexPreview();
    await check('agents-preview');
    $('.agent-panel__header > .text-button').click();
    await until('the leave question', () => $(discard));
    await sleep(300);
    await check('agents-leave');
    await leavePanel();

    if ($('#agent-codex-cleanup') === null) await writeCodex();
    (await until('the Codex cleanup', codexCleanup, 60_000)).click();
    const confirm = '.cleanup-approval-rail .control-button--danger';
    await until('the cleanup preview', () => $(confirm) ?? $('.cleanup-alert'), 60_000);
    if ($('.cleanup-alert') !== null) throw new Error(`the cleanup preview failed: ${$('.cleanup-alert').textContent}`);
    await sleep(500);
    await check('agents-cleanup');

    for (const box of $$('.cleanup-drift-approval input')) if (!box.checked) box.click();
    (await until('the cleanup button', () => ($(confirm)?.disabled === false ? $(confirm) : null))).click();
    const result = await until('the cleanup result', () => $('.cleanup-results') ?? $('.cleanup-alert'), 90_000);
    if (!result.classList.contains('cleanup-results') || result.querySelector('.result-fail') !== null) {
      throw new Error(`the cleanup of Codex failed: ${result.textContent}`);
    }
    await sleep(500);
    await check('agents-cleanup-result');
    $('.cleanup-results > .control-button').click();
    await until('the overview with Codex cleaned up', () => overviewShown() && $('#agent-codex-cleanup') === null, 60_000);
  }

  // The test resizes the window from outside (xdotool), as a user drags it.
  async function resizeTo(width, height) {
    await report('resize', `${width}x${height}`);
    await acked(`resize-${width}x${height}`);
    await until(`a ${width}x${height} page`, () => window.innerWidth === width && window.innerHeight === height, 20_000);
    await sleep(500);
  }

  // The window's default size and its minimum size, in both languages.
  async function layoutInWebKit() {
    await layoutWalk('default-en');
    await chooseLanguage('zh-CN');
    // The native dialog follows the page's language.
    nav(0).click();
    await withDialog('export-zh-cancel', await until('the export button', () => buttonNamed('导出日志包')));
    await report('seen', `export-zh-cancel|${exportMessage()}`);
    await refusedBundles('-zh', () => until('the export button', () => buttonNamed('导出日志包')));
    await stateFolderFile('zh-CN');
    await openOpenCode();
    await modelConfigImports('zh-CN', () =>
      $$('section.agent-panel [role="alert"], section.agent-panel .agent-panel__notice').map((node) => node.textContent.trim()).join('|'));
    await leavePanel();
    await layoutWalk('default-zh-CN');
    await resizeTo(360, 580);
    await layoutWalk('minimum-zh-CN');
    await chooseLanguage('en');
    await layoutWalk('minimum-en');
  }

  run(
    async () => {
      await signIn();
      await saveKey(CONFIG.apiKey);
      await makePicture();
      await saveDialogs();
      await uploadDialogs();
      await exportDialogs();
      await stateFolderFile('en');
      await modelConfigDialogs();
      await layoutInWebKit();
    },
    () => shot('failed'),
  );
})();
