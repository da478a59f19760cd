import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { StrictMode } from 'react';
import type { JsonObject, WorkbenchList } from '@/lib/bridge/types';
import { LanguageProvider } from '@/lib/i18n/LanguageProvider';
import { ASSET_A, conversation, readyReadiness, workbenchNative, type WorkbenchNative } from '@/testing/workbenchNative';
import { ImagesSection } from './ImagesSection';

const flush = async () => {
  for (let i = 0; i < 5; i += 1) await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
};

async function mount(native: WorkbenchNative, strict = false) {
  window.localStorage.setItem('lorq-router.language', 'en');
  const tree = (
    <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
      <ImagesSection api={native.bridge.api()} />
    </LanguageProvider>
  );
  render(strict ? <StrictMode>{tree}</StrictMode> : tree);
  await flush();
}

const box = () => screen.getByRole('textbox', { name: 'Describe what you want to chat about or draw' });
const type = (text: string) => act(async () => void fireEvent.change(box(), { target: { value: text } }));
const press = async (element: HTMLElement) => {
  await act(async () => void fireEvent.click(element));
  await flush();
};
const sendButton = () => screen.getByRole('button', { name: 'Send' });

function selected(fields: JsonObject = {}): Partial<WorkbenchList> {
  return { selected_conversation_id: 'c1', conversations: [conversation('c1', fields)] };
}

const userMessage = (text: string): JsonObject => ({ id: 'm1', conversation_id: 'c1', role: 'user', visible_text: text, job_ids: [] });

describe('opening', () => {
  it('creates exactly one conversation for an empty readable store, also under StrictMode', async () => {
    const native = workbenchNative();
    await mount(native, true);
    expect(native.bridge.callsOf('workbench_create')).toHaveLength(1);
    expect(screen.getAllByRole('listitem').filter((item) => item.classList.contains('images-roll'))).toHaveLength(1);
    expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent('Untitled conversation');
  });

  it('creates nothing for a corrupt store and offers the rebuild; sending is disabled', async () => {
    const native = workbenchNative({}, readyReadiness({ store_corrupt: true }));
    await mount(native);
    expect(native.bridge.callsOf('workbench_create')).toHaveLength(0);
    expect(screen.getByText(/Local conversation storage cannot be read/)).toBeInTheDocument();
    expect(sendButton()).toBeDisabled();
    native.bridge.answer('workbench_rebuild', () => null);
    native.readiness = readyReadiness();
    await press(screen.getByRole('button', { name: 'Rebuild empty workbench' }));
    expect(screen.getByRole('status', { name: '' })).toBeTruthy();
    expect(screen.getByText('The workbench was rebuilt empty.')).toBeInTheDocument();
  });

  it.each([
    ['no chat model chosen', { selected_chat_model: null }],
    ['no image model chosen', { selected_image_model: null }],
    ['a chat model gone from the catalog', { selected_chat_model: 'gone-model' }],
    ['an image model gone from the catalog', { selected_image_model: 'gone-image', selected_chat_model: null }],
  ])('shows the model-missing alert and "Not ready" for an empty conversation with %s', async (_name, fields) => {
    const native = workbenchNative(selected(fields));
    await mount(native);
    expect(document.querySelector('.images-alert')).toHaveTextContent(/not in the current catalog/);
    const conn = document.querySelector('.images-conn') as HTMLElement;
    expect(conn).toHaveTextContent('Not ready');
    expect(conn).toHaveClass('is-bad');
    expect(sendButton()).toBeDisabled();
  });

  it('shows the model-missing alert and chooses nothing in its place', async () => {
    const native = workbenchNative({ ...selected({ selected_chat_model: 'gone' }), messages: [userMessage('earlier')] });
    await mount(native);
    expect(screen.getByText(/not in the current catalog/)).toBeInTheDocument();
    expect(native.bridge.callsOf('workbench_set_options')).toHaveLength(0);
    const chat = screen.getByRole('combobox', { name: 'Chat model' }) as HTMLSelectElement;
    expect(chat.value).toBe('gone');
  });

  it('reads the dials and the connection line before readiness is known', async () => {
    const native = workbenchNative(selected());
    native.bridge.answer('workbench_readiness', () => new Promise(() => {}));
    await mount(native);
    expect(document.querySelector('.images-dial__value')).toHaveTextContent('Chat');
    const conn = document.querySelector('.images-conn') as HTMLElement;
    expect(conn).toHaveTextContent('Checking');
    expect(conn).not.toHaveClass('is-bad');
    expect(screen.getByRole('button', { name: 'New conversation' })).toBeDisabled();
  });

  it('shows a vanished image model by its id, as the value and an extra choice', async () => {
    const native = workbenchNative(selected({ selected_image_model: 'old-img' }));
    await mount(native);
    const image = screen.getByRole('combobox', { name: 'Image model' });
    expect(within(image).getAllByRole('option').map((option) => option.textContent)).toEqual(['old-img', 'img-1', 'cx/gpt-5.5-image']);
    expect(document.querySelectorAll('.images-dial__value')[1]).toHaveTextContent('old-img');
  });

  it('hides and shows the conversation rail from its toggle', async () => {
    const native = workbenchNative(selected());
    await mount(native);
    const toggle = screen.getByRole('button', { name: 'Hide conversation history' });
    expect(toggle).toHaveAttribute('aria-controls', 'images-history');
    expect(toggle).toHaveAttribute('aria-expanded', 'true');
    await press(toggle);
    expect(document.getElementById('images-history')).not.toBeVisible();
    expect(document.querySelector('.images-panel')).toHaveClass('is-rail-collapsed');
    expect(screen.getByRole('button', { name: 'Show conversation history' })).toHaveAttribute('aria-expanded', 'false');
  });

  it('shows three starter cards on the landing view and a card fills the draft', async () => {
    const native = workbenchNative(selected());
    await mount(native);
    const cards = document.querySelectorAll('.images-suggest li');
    expect(cards).toHaveLength(3);
    await press(screen.getByRole('button', { name: 'CI/CD Pipeline' }));
    expect((box() as HTMLTextAreaElement).value).toMatch(/^Isometric 3D illustration: modern CI\/CD/);
    expect(box()).toHaveFocus();
    expect(native.bridge.callsOf('workbench_send')).toHaveLength(0);
  });
});

describe('the router under the section', () => {
  const snapshot = (revision: number, status: JsonObject | undefined, extra: JsonObject = {}) =>
    act(async () => native?.bridge.emit('router-poll-snapshot', { revision, status, ...extra }));
  let native: WorkbenchNative | undefined;
  const conn = () => document.querySelector('.images-conn') as HTMLElement;

  it('follows a router stopped and started elsewhere, asking again only when the router changed', async () => {
    native = workbenchNative(selected());
    await mount(native);
    expect(conn()).toHaveTextContent('Connected');
    const running = { state: 'desktop_owned', pid: 41, listen_addr: '127.0.0.1:19099' };

    native.readiness = readyReadiness({ router_trusted: false });
    await snapshot(2, { state: 'absent' });
    await flush();
    expect(conn()).toHaveTextContent('Not ready');
    expect(document.querySelector('.images-alert')).toHaveTextContent(/local router is not ready/);
    expect(sendButton()).toBeDisabled();

    // News of the same stopped router (its health, a failed poll) asks nothing.
    const asked = native.bridge.callsOf('workbench_readiness').length;
    await snapshot(3, { state: 'absent' }, { health_error: { code: 'MANAGER_FAILED', message: 'x' } });
    await flush();
    expect(native.bridge.callsOf('workbench_readiness')).toHaveLength(asked);

    native.readiness = readyReadiness();
    await snapshot(4, running);
    await flush();
    expect(conn()).toHaveTextContent('Connected');
    expect(document.querySelector('.images-alert')).toBeNull();

    // A router started again under another pid is another router.
    native.readiness = readyReadiness({ router_trusted: false });
    await snapshot(5, { ...running, pid: 42 });
    await flush();
    expect(conn()).toHaveTextContent('Not ready');
  });
});

describe('sending', () => {
  it('does not send while an input method composes, nor on Shift+Enter', async () => {
    const native = workbenchNative(selected());
    await mount(native);
    await type('a cat');
    await act(async () => void fireEvent.keyDown(box(), { key: 'Enter', isComposing: true }));
    await act(async () => void fireEvent.keyDown(box(), { key: 'Enter', shiftKey: true }));
    expect(native.bridge.callsOf('workbench_send')).toHaveLength(0);
  });

  it('refuses text made of spaces without a reference and calls nothing', async () => {
    const native = workbenchNative(selected());
    await mount(native);
    await type('   ');
    await act(async () => void fireEvent.keyDown(box(), { key: 'Enter' }));
    await flush();
    expect(screen.getByRole('alert')).toHaveTextContent('Enter text or attach a reference image.');
    expect(native.bridge.callsOf('workbench_send')).toHaveLength(0);
  });

  it('sends the typed text with the reference and shows the answer', async () => {
    const native = workbenchNative(selected());
    native.bridge.answer('workbench_import_bytes', () => ({ id: ASSET_A }));
    native.bridge.answer('workbench_send', () => {
      native.list = { ...native.list, messages: [userMessage('a cat')] };
      return native.list;
    });
    await mount(native);
    const file = new File([new Uint8Array([1, 2, 3])], 'ref.png', { type: 'image/png' });
    await act(async () => void fireEvent.drop(document.querySelector('.images-panel') as HTMLElement, { dataTransfer: { files: [file] } }));
    await flush();
    // The file's bytes go to the bridge as they are; the bridge writes them as numbers.
    const imported = native.bridge.callsOf('workbench_import_bytes')[0]?.args as { request: { bytes: Uint8Array } };
    expect(Array.from(imported.request.bytes)).toEqual([1, 2, 3]);
    expect(screen.getByRole('img', { name: 'Reference image' })).toHaveAttribute('src', `image-asset://localhost/${ASSET_A}`);
    await type(' a cat ');
    await press(sendButton());
    expect(native.bridge.callsOf('workbench_send')[0]?.args).toEqual({
      request: { conversation_id: 'c1', text: ' a cat ', force_image: false, reference_asset_id: ASSET_A },
    });
    expect(document.querySelector('.images-bubble--user')).toHaveTextContent('a cat');
    expect((box() as HTMLTextAreaElement).value).toBe('');
  });

  it('puts the draft and its reference back after WORKBENCH_BUSY', async () => {
    const native = workbenchNative(selected());
    native.bridge.answer('workbench_pick_reference', () => ({ id: ASSET_A }));
    native.bridge.answer('workbench_send', () => Promise.reject({ code: 'WORKBENCH_BUSY', message: 'x' }));
    await mount(native);
    await press(screen.getByRole('button', { name: 'Upload reference' }));
    await type('draw a fox');
    await press(screen.getByRole('button', { name: 'Imagine' }));
    expect(native.bridge.callsOf('workbench_send')[0]?.args.request).toMatchObject({ force_image: true });
    expect(screen.getByRole('alert')).toHaveTextContent('Another operation is running.');
    expect((box() as HTMLTextAreaElement).value).toBe('draw a fox');
    expect(screen.getByRole('group', { name: 'Reference for this conversation' })).toBeInTheDocument();
  });

  it('keeps the draft cleared when the workbench recorded the message before failing', async () => {
    const native = workbenchNative(selected());
    native.bridge.answer('workbench_send', () => {
      native.list = {
        ...native.list,
        messages: [
          userMessage('a cat'),
          { id: 'm2', conversation_id: 'c1', role: 'assistant', visible_text: '', error_kind: 'WORKBENCH_CHAT_FAILED', job_ids: [] },
        ],
      };
      return Promise.reject({ code: 'WORKBENCH_CHAT_FAILED' });
    });
    await mount(native);
    await type('a cat');
    await press(sendButton());
    expect((box() as HTMLTextAreaElement).value).toBe('');
    expect(screen.getAllByText('The chat request failed, so image generation did not start.')).toHaveLength(2);
  });

  it('puts the typed text back when a failed send recorded nothing, though an earlier message reads the same', async () => {
    const native = workbenchNative({ ...selected(), messages: [userMessage('draw a cat')] });
    native.bridge.answer('workbench_send', () => Promise.reject({ code: 'WORKBENCH_CHAT_FAILED' }));
    await mount(native);
    await type('draw a cat');
    await press(sendButton());
    expect((box() as HTMLTextAreaElement).value).toBe('draw a cat');
  });

  it('keeps the reference chip gone when a send with empty text was recorded before failing', async () => {
    const native = workbenchNative(selected());
    native.bridge.answer('workbench_pick_reference', () => ({ id: ASSET_A }));
    native.bridge.answer('workbench_send', () => {
      // The workbench records its own instruction in place of the empty text.
      native.list = { ...native.list, messages: [userMessage('Use the reference image')] };
      return Promise.reject({ code: 'WORKBENCH_IMAGE_FAILED' });
    });
    await mount(native);
    await press(screen.getByRole('button', { name: 'Upload reference' }));
    expect(screen.getByRole('group', { name: 'Reference for this conversation' })).toBeInTheDocument();
    await press(sendButton());
    expect(native.bridge.callsOf('workbench_send')).toHaveLength(1);
    expect(screen.queryByRole('group', { name: 'Reference for this conversation' })).toBeNull();
  });

  it('streams the adopted operation and ignores another operation', async () => {
    const native = workbenchNative(selected());
    const assistant = { id: 'm2', conversation_id: 'c1', role: 'assistant', visible_text: '', phase: 'requesting', job_ids: [] };
    let finish: (value: unknown) => void = () => {};
    native.bridge.answer('workbench_send', () => {
      native.list = { ...native.list, messages: [userMessage('hi'), assistant] };
      return new Promise((resolve) => (finish = resolve));
    });
    await mount(native);
    await type('hi');
    await press(sendButton());
    expect(screen.getByRole('button', { name: 'Stop' })).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Imagine' })).toBeNull();
    // The first event names a message the page does not hold yet: the list is read again.
    await act(async () => native.bridge.emit('workbench-phase', { operation_id: 'op_1', conversation_id: 'c1', message_id: 'm2', phase: 'requesting' }));
    await flush();
    expect(screen.getByText('Connecting')).toBeInTheDocument();
    await act(async () => native.bridge.emit('workbench-phase', { operation_id: 'op_1', conversation_id: 'c1', message_id: 'm2', phase: 'thinking' }));
    await flush();
    expect(screen.getByText('Writing a reply')).toBeInTheDocument();
    await act(async () => native.bridge.emit('workbench-chat-delta', { operation_id: 'op_1', conversation_id: 'c1', message_id: 'm2', visible_text: 'Hello' }));
    await act(async () => native.bridge.emit('workbench-chat-delta', { operation_id: 'op_other', conversation_id: 'c1', message_id: 'm2', visible_text: 'Foreign' }));
    await flush();
    expect(screen.getByText('Hello')).toBeInTheDocument();
    expect(screen.queryByText('Foreign')).toBeNull();
    finish(native.list);
    await flush();
  });

  it('changes only the size option', async () => {
    const native = workbenchNative(selected());
    await mount(native);
    await act(async () => void fireEvent.change(screen.getByRole('combobox', { name: 'Size' }), { target: { value: '1792x1024' } }));
    await flush();
    expect(native.bridge.callsOf('workbench_set_options')[0]?.args).toEqual({
      request: { conversation_id: 'c1', size: '1792x1024' },
    });
  });
});

describe('reference images', () => {
  it('refuses a 21 MiB drop without a call and ignores a text file', async () => {
    const native = workbenchNative(selected());
    await mount(native);
    const panel = document.querySelector('.images-panel') as HTMLElement;
    const text = new File(['x'], 'notes.txt', { type: 'text/plain' });
    await act(async () => void fireEvent.drop(panel, { dataTransfer: { files: [text] } }));
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    const big = { name: 'big.png', type: 'image/png', size: 21 * 1024 * 1024, arrayBuffer: () => Promise.resolve(new ArrayBuffer(1)) };
    await act(async () => void fireEvent.drop(panel, { dataTransfer: { files: [big] } }));
    await flush();
    expect(screen.getByRole('alert')).toHaveTextContent('The image exceeds the size or pixel limit');
    expect(native.bridge.callsOf('workbench_import_bytes')).toHaveLength(0);
  });

  it('takes over a paste of a non-image file and shows nothing', async () => {
    const native = workbenchNative(selected());
    await mount(native);
    const file = new File(['x'], 'a.pdf', { type: 'application/pdf' });
    const pasted = fireEvent.paste(box(), { clipboardData: { files: [file] } });
    await flush();
    expect(pasted).toBe(false);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(native.bridge.callsOf('workbench_import_bytes')).toHaveLength(0);
  });

  it('answers the upload dialog: a cancel shows nothing, a failure its text, a pick its chip', async () => {
    const native = workbenchNative(selected());
    const answers: Array<() => unknown> = [
      () => Promise.reject({ code: 'WORKBENCH_CANCELLED' }),
      () => Promise.reject({ code: 'WORKBENCH_IMAGE_INVALID' }),
      () => Promise.reject(new Error('no code')),
      () => ({ id: ASSET_A }),
    ];
    native.bridge.answer('workbench_pick_reference', () => (answers.shift() as () => unknown)());
    await mount(native);
    const upload = () => press(screen.getByRole('button', { name: 'Upload reference' }));
    await upload();
    expect(screen.queryByRole('alert')).toBeNull();
    await upload();
    expect(screen.getByRole('alert')).toHaveTextContent('Only static PNG, JPEG, or WebP images are accepted.');
    await upload();
    expect(screen.getByRole('alert')).toHaveTextContent('The operation failed.');
    await upload();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('img', { name: 'Reference image' })).toHaveAttribute('src', `image-asset://localhost/${ASSET_A}`);
  });

  it('says where a saved image went, shows a failed save, and nothing for a cancelled one', async () => {
    const native = workbenchNative({
      ...selected({ message_ids: ['m1', 'm2'] }),
      messages: [userMessage('fox'), { id: 'm2', conversation_id: 'c1', role: 'assistant', visible_text: '', job_ids: ['j1'] }],
      jobs: [{ id: 'j1', message_id: 'm2', status: 'succeeded', output_asset_id: ASSET_A, error_kind: null }],
      assets: [{ id: ASSET_A }],
    });
    const answers: Array<() => unknown> = [
      () => '/home/user/Pictures/fox.png',
      () => Promise.reject({ code: 'WORKBENCH_CANCELLED' }),
      () => Promise.reject({ code: 'WORKBENCH_FAILED' }),
    ];
    native.bridge.answer('workbench_save_asset', () => (answers.shift() as () => unknown)());
    await mount(native);
    const save = () => press(screen.getByRole('button', { name: 'Save image' }));
    await save();
    expect(native.bridge.callsOf('workbench_save_asset')[0]?.args).toEqual({ request: { asset_id: ASSET_A } });
    expect(screen.getByText('Image saved to /home/user/Pictures/fox.png')).toBeInTheDocument();
    await save();
    expect(screen.queryByText(/Image saved to/)).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    await save();
    expect(screen.getByRole('alert')).toHaveTextContent('The operation failed.');
  });
});

describe('thread', () => {
  it('shows jobs by their stored state', async () => {
    const native = workbenchNative({
      ...selected({ message_ids: ['m1', 'm2'], title: 'Foxes' }),
      messages: [
        userMessage('fox'),
        { id: 'm2', conversation_id: 'c1', role: 'assistant', visible_text: 'Here', job_ids: ['j1', 'j2', 'j3'], phase: null },
        { id: 'm3', conversation_id: 'c1', role: 'assistant', visible_text: '', phase: 'interrupted', error_kind: 'WORKBENCH_INTERRUPTED', job_ids: [] },
      ],
      jobs: [
        { id: 'j1', message_id: 'm2', status: 'succeeded', output_asset_id: ASSET_A, error_kind: null },
        { id: 'j2', message_id: 'm2', status: 'succeeded', output_asset_id: 'c'.repeat(64), error_kind: null },
        { id: 'j3', message_id: 'm2', status: 'failed', output_asset_id: null, error_kind: 'WORKBENCH_IMAGE_FAILED' },
      ],
      assets: [{ id: ASSET_A }],
    });
    await mount(native);
    expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent('Foxes');
    const figures = document.querySelectorAll('.images-print');
    expect(figures[0]?.querySelector('img')).toHaveAttribute('src', `image-asset://localhost/${ASSET_A}`);
    expect(figures[1]?.querySelector('.images-tray')).toHaveTextContent('Generating');
    expect(figures[2]?.querySelector('.images-tray')).toHaveTextContent('Failed');
    expect(figures[2]).toHaveTextContent('Image generation failed.');
    expect(within(figures[2] as HTMLElement).getAllByRole('button').map((button) => button.getAttribute('aria-label'))).toEqual([
      'Regenerate',
    ]);
    const interrupted = document.querySelectorAll('.images-bubble')[2] as HTMLElement;
    expect(interrupted).toHaveTextContent('The previous operation did not finish');
    expect(interrupted.querySelector('.images-progress')).toBeNull();
    await press(within(figures[0] as HTMLElement).getAllByRole('button', { name: 'Use this image' })[0] as HTMLElement);
    expect(screen.getByRole('group', { name: 'Reference for this conversation' })).toBeInTheDocument();
    expect(screen.getByRole('status')).toHaveTextContent(/not verified for reference edits/);
  });

  it('deletes a conversation only after the confirmation', async () => {
    const native = workbenchNative({ ...selected(), messages: [userMessage('x')] });
    native.bridge.answer('workbench_delete', () => ({ selected_conversation_id: null, conversations: [] }));
    await mount(native);
    await press(screen.getByRole('button', { name: 'Delete conversation' }));
    expect(native.bridge.callsOf('workbench_delete')).toHaveLength(0);
    const dialog = screen.getByRole('dialog', { name: 'Delete this conversation?' });
    native.list = { selected_conversation_id: null, conversations: [], messages: [], jobs: [], assets: [] };
    await press(within(dialog).getByRole('button', { name: 'Delete' }));
    expect(native.bridge.callsOf('workbench_delete')[0]?.args).toEqual({ request: { conversation_id: 'c1' } });
    expect(screen.getByText('No conversations yet.')).toBeInTheDocument();
  });
});
