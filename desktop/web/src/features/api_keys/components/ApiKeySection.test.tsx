import { act, fireEvent, render, screen } from '@testing-library/react';
import { LanguageProvider } from '@/lib/i18n/LanguageProvider';
import { FakeBridge } from '@/testing/fakeBridge';
import { acceptedKey, KEY_WHITE_SPACE, refusedPaste, trimKey } from '../api/credential';
import { ApiKeySection } from './ApiKeySection';

const flush = () => act(async () => undefined);
const press = (element: HTMLElement) => act(async () => void fireEvent.click(element));
const reject = (code: string) => () => Promise.reject({ code, message: 'never shown' });

const STORED = { present: true, fingerprint: 'a1b2', saved_at: '2026-12-15T10:00:00Z' };
const PATHS = { data_dir: '/d', log_directory: '/d/l', credentials_path: '/d/credentials.json', can_prepare_for_uninstall: false };

async function renderKeys(setup: (bridge: FakeBridge) => void = () => undefined, language: 'en' | 'zh-CN' = 'en') {
  window.localStorage.setItem('lorq-router.language', language);
  const bridge = new FakeBridge()
    .answer('get_credential', () => ({ present: false, fingerprint: '', saved_at: null }))
    .answer('desktop_paths', () => PATHS);
  setup(bridge);
  render(
    <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
      <ApiKeySection api={bridge.api()} />
    </LanguageProvider>,
  );
  await flush();
  return bridge;
}

const field = () => screen.getByLabelText('API key') as HTMLInputElement;
async function submit(text: string) {
  fireEvent.change(field(), { target: { value: text } });
  await act(async () => void fireEvent.submit(field().form as HTMLFormElement));
}

// One of each kind of control character: C0 (NUL, LF, CR, TAB, ESC, US), DEL and C1.
const CONTROLS = ['\u0000', '\n', '\r', '\t', '\u001b', '\u001f', '\u007f', '\u0080', '\u0085', '\u009f'];
const show = (text: string) => text.replace(/\p{Cc}/gu, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);

describe('acceptedKey', () => {
  const length = { refused: 'apikey.error.length' };
  const control = { refused: 'apikey.error.control' };
  it.each([
    ['  sk-key  ', { key: 'sk-key' }],
    ['   ', length],
    ['x'.repeat(16_384), { key: 'x'.repeat(16_384) }],
    ['x'.repeat(16_385), length],
    ['密'.repeat(5_462), length],
    ['密'.repeat(5_461), { key: '密'.repeat(5_461) }],
    ['x'.repeat(16_384) + '\u0000', length],
    // Spaces inside a key, and the characters just past the control ones, stay allowed.
    [' sk a\u00a0b ', { key: 'sk a\u00a0b' }],
    ['sk-\u2028-\u00a0x', { key: 'sk-\u2028-\u00a0x' }],
    // Line breaks and tabs at either end are the copied line's own.
    ['\tsk-key\r\n', { key: 'sk-key' }],
    // The desktop's set: a next line at an end goes, a byte order mark is no white space.
    ['\u0085sk-key\u0085', { key: 'sk-key' }],
    ['\u3000\u2029sk-key\u205f\u1680', { key: 'sk-key' }],
    ['\ufeffsk-key\ufeff', { key: '\ufeffsk-key\ufeff' }],
  ])('%#', (text, answer) => {
    expect(acceptedKey(text)).toEqual(answer);
  });

  it.each(CONTROLS.map((c) => [show(c), c]))('refuses a key holding %s anywhere inside', (_, c) => {
    for (const text of [`sk-a${c}b`, `${c}${c}sk${c}x`, ` sk${c}x `]) {
      expect(acceptedKey(text), show(text)).toEqual(control);
      expect(refusedPaste(text), show(text)).toBe(true);
    }
  });

  it('lets a pasted key through when its only control characters are at its ends', () => {
    for (const text of ['sk-key\n', '\r\nsk-key\r\n', '\tsk a b\t', 'sk-', '\u0085sk-key\u0085']) {
      expect(refusedPaste(text), show(text)).toBe(false);
    }
  });

  it('trims exactly the white space of its list at the ends, whatever stands inside', () => {
    const listed = new Set(KEY_WHITE_SPACE.map((hex) => Number.parseInt(hex, 16)));
    for (let point = 0; point <= 0x3100; point += 1) {
      const c = String.fromCodePoint(point);
      const kept = `k${c}k`;
      expect([point, trimKey(`${c}${kept}${c}`)]).toEqual([point, listed.has(point) ? kept : `${c}${kept}${c}`]);
    }
    expect(trimKey('\u{1F511}sk\u{1F511}')).toBe('\u{1F511}sk\u{1F511}');
    expect(trimKey(' \u2000 ')).toBe('');
  });
});

describe('ApiKeySection', () => {
  afterEach(() => {
    window.localStorage.clear();
  });

  it.each([
    ['en', 'fixed at 0600: only your account'],
    ['zh-CN', '固定为 0600：只有你的账户'],
  ] as const)('in %s says how the key file is kept on Linux, without Windows', async (language, words) => {
    await renderKeys(undefined, language);
    const note = document.querySelector('.apikey-card__tips-note')?.textContent ?? '';
    expect(note).toContain(words);
    expect(note).not.toContain('Windows');
  });

  it('saves the trimmed key once for a double submission and never keeps it', async () => {
    let finish!: (value: unknown) => void;
    const bridge = await renderKeys((fake) => fake.answer('save_credential', () => new Promise((done) => (finish = done))));
    expect(screen.getByText('Not configured')).toBeInTheDocument();
    expect(screen.getByText('/d/credentials.json')).toBeInTheDocument();
    fireEvent.change(field(), { target: { value: '  sk-secret-123  ' } });
    await act(async () => {
      fireEvent.submit(field().form as HTMLFormElement);
      fireEvent.submit(field().form as HTMLFormElement);
    });
    expect(bridge.callsOf('save_credential')).toEqual([{ command: 'save_credential', args: { apiKey: 'sk-secret-123' } }]);
    expect(screen.getByRole('button', { name: 'Saving...' })).toBeDisabled();
    await act(async () => finish(STORED));
    expect(field().value).toBe('');
    expect(screen.getByText('Configured')).toBeInTheDocument();
    expect(screen.getByText('...a1b2')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Replace key' })).toBeInTheDocument();
    expect(document.body.textContent).not.toContain('sk-secret-123');
  });

  it('refuses an empty or oversized key without a call', async () => {
    const bridge = await renderKeys();
    await submit('    ');
    expect(screen.getByRole('alert')).toHaveTextContent('The key must be non-empty and no larger than 16 KiB.');
    await submit('k'.repeat(16_385));
    expect(field().value).toBe('');
    expect(bridge.callsOf('save_credential')).toHaveLength(0);
  });

  const CONTROL_SENTENCES = [
    ['en', 'The key holds a control character (such as a line break, a tab or U+0000), which no valid key contains. Paste it again without it.'],
    ['zh-CN', '密钥中含有控制字符（如换行符、制表符或 U+0000），有效的密钥不会包含它。请去掉这些字符后重新粘贴。'],
  ] as const;

  it.each(CONTROL_SENTENCES)('refuses a typed key holding a control character without a call, in %s', async (language, text) => {
    const bridge = await renderKeys(() => undefined, language);
    // What a one-line field keeps of a value: everything but its line breaks.
    for (const c of CONTROLS.filter((c) => c !== '\n' && c !== '\r')) {
      await submit(`sk-a${c}b`);
      expect(screen.getByRole('alert'), show(c)).toHaveTextContent(text);
      expect(field().value).toBe('');
    }
    expect(bridge.callsOf('save_credential')).toHaveLength(0);
    expect(document.body.textContent).not.toContain('sk-a');
  });

  it.each(CONTROL_SENTENCES)('refuses a pasted key holding a line break before the field drops it, in %s', async (language, text) => {
    const bridge = await renderKeys(() => undefined, language);
    for (const pasted of ['sk-a\nb', 'sk-a\r\nb', 'sk-a\rb', 'sk-a\u001bb']) {
      fireEvent.change(field(), { target: { value: 'typed' } });
      expect(fireEvent.paste(field(), { clipboardData: { getData: () => pasted } }), show(pasted)).toBe(false);
      await flush();
      expect(screen.getByRole('alert')).toHaveTextContent(text);
      expect(field().value).toBe('');
    }
    // A copied line's own line break is no refusal: the paste goes ahead.
    expect(fireEvent.paste(field(), { clipboardData: { getData: () => 'sk-good\n' } })).toBe(true);
    await submit('sk-good');
    expect(bridge.callsOf('save_credential')).toEqual([{ command: 'save_credential', args: { apiKey: 'sk-good' } }]);
  });

  // A refusal is of what the field held: it goes once the field holds a key that may be
  // sent, typed or pasted, and not before; a failure of the store is no refusal and stays.
  it.each(CONTROL_SENTENCES)('drops a refusal once the field holds a valid key, before any save, in %s', async (language, text) => {
    const bridge = await renderKeys((fake) => fake.answer('save_credential', reject('CREDENTIAL_IO_ERROR')), language);
    fireEvent.paste(field(), { clipboardData: { getData: () => 'sk-a\nb' } });
    await flush();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    for (const still of ['sk-a\u001bb', '   ', 'k'.repeat(16_385)]) {
      fireEvent.change(field(), { target: { value: still } });
      expect(screen.getByRole('alert'), show(still)).toHaveTextContent(text);
    }
    // The pasted line as the field takes it.
    fireEvent.change(field(), { target: { value: 'sk-good\n'.trim() } });
    expect(screen.queryByRole('alert')).toBeNull();
    await submit('   ');
    expect(screen.getByRole('alert')).toBeInTheDocument();
    fireEvent.change(field(), { target: { value: ' sk-typed ' } });
    expect(screen.queryByRole('alert')).toBeNull();
    await submit('sk-typed');
    const failed = screen.getByRole('alert').textContent;
    fireEvent.change(field(), { target: { value: 'sk-other' } });
    expect(screen.getByRole('alert').textContent).toBe(failed);
    expect(bridge.callsOf('save_credential')).toHaveLength(1);
  });

  it.each([
    ['en', 'Not configured', 'The credential file is corrupt. Save the key again.'],
    ['zh-CN', '尚未配置', '凭据文件已损坏，请重新保存。'],
  ] as const)('asks for the key again when the saved file reads as invalid, in %s', async (language, absent, text) => {
    await renderKeys((fake) => fake.answer('get_credential', reject('CREDENTIAL_INVALID')), language);
    expect(screen.getByText(absent)).toBeInTheDocument();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(field()).toBeEnabled();
  });

  it.each([
    ['CREDENTIAL_INVALID', 'The credential file is corrupt. Save the key again.'],
    ['CREDENTIAL_IO_ERROR', 'The credential file could not be read or written. Try again.'],
    ['CREDENTIAL_LOCK_TIMEOUT', 'Another credential operation is active. Try again shortly.'],
    ['MANAGER_FAILED', 'The credential status could not be loaded. Try again.'],
  ])('shows a failed load with code %s as absent', async (code, text) => {
    await renderKeys((fake) => fake.answer('get_credential', reject(code)));
    expect(screen.getByText('Not configured')).toBeInTheDocument();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
  });

  it('shows the status but not the location when the paths fail', async () => {
    await renderKeys((fake) => fake.answer('get_credential', () => STORED).answer('desktop_paths', reject('IO')));
    expect(screen.getByText('Configured')).toBeInTheDocument();
    expect(screen.getByText('Reading storage location...')).toBeInTheDocument();
    expect(screen.getByRole('alert')).toHaveTextContent('The credential status could not be loaded. Try again.');
  });

  it('empties the field after a failed save', async () => {
    await renderKeys((fake) => fake.answer('save_credential', reject('CREDENTIAL_IO_ERROR')));
    await submit('sk-abc');
    expect(field().value).toBe('');
    expect(screen.getByRole('alert')).toHaveTextContent('The credential file could not be read or written.');
  });

  it('returns the focus on cancel and moves it to the heading after a deletion', async () => {
    const bridge = await renderKeys((fake) =>
      fake.answer('get_credential', () => STORED).answer('delete_credential', () => ({ present: false, fingerprint: '', saved_at: null })),
    );
    const remove = screen.getByRole('button', { name: 'Delete saved key' });
    remove.focus();
    await press(remove);
    await press(screen.getByRole('button', { name: 'Cancel' }));
    expect(remove).toHaveFocus();
    await press(remove);
    await press(screen.getByRole('button', { name: 'Delete key' }));
    expect(bridge.callsOf('delete_credential')).toHaveLength(1);
    expect(screen.getByText('Not configured')).toBeInTheDocument();
    expect(screen.getByRole('heading', { name: 'Access credential' })).toHaveFocus();
  });
});
