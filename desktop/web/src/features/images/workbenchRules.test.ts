import type { WorkbenchList } from '@/lib/bridge/types';
import { ASSET_A, ASSET_B, conversation, readyReadiness } from '@/testing/workbenchNative';
import {
  acceptEvent,
  assetAddress,
  canSubmit,
  displayTitle,
  editWarningShown,
  errorKeyOf,
  lastGeneratedImage,
  pageReason,
  withJobStatus,
  type Conversation,
} from './workbenchRules';

const list = (fields: Partial<WorkbenchList>): WorkbenchList => ({
  selected_conversation_id: 'c1',
  conversations: [conversation('c1')],
  messages: [],
  jobs: [],
  assets: [],
  ...fields,
});

describe('pageReason', () => {
  const selected = conversation('c1') as unknown as Conversation;
  it.each([
    ['no readiness yet', null, selected, false, 'WORKBENCH_CHECKING'],
    ['an incompatible store before a corrupt one', readyReadiness({ store_incompatible: true, store_corrupt: true }), selected, false, 'WORKBENCH_STORE_INCOMPATIBLE'],
    ['a corrupt store', readyReadiness({ store_corrupt: true, has_credential: false }), selected, false, 'WORKBENCH_STORE_CORRUPT'],
    ['no key', readyReadiness({ has_credential: false }), selected, false, 'WORKBENCH_NO_CREDENTIAL'],
    ['an unhealthy router', readyReadiness({ health_ok: false }), selected, false, 'WORKBENCH_ROUTER'],
    ['no allowed image model', readyReadiness({ image_models: [{ id: 'x', display_name: 'x', verified_edit: false, allowed: false }] }), selected, false, 'WORKBENCH_CATALOG'],
    ['a chat model gone from the catalog', readyReadiness({ chat_models: ['other'] }), selected, false, 'WORKBENCH_MODEL_MISSING'],
    ['no chat model chosen', readyReadiness(), { ...selected, selected_chat_model: null }, false, 'WORKBENCH_MODEL_MISSING'],
    ['no image model chosen', readyReadiness(), { ...selected, selected_image_model: null }, false, 'WORKBENCH_MODEL_MISSING'],
    ['no conversation and busy', readyReadiness(), null, true, 'WORKBENCH_BUSY'],
    ['ready', readyReadiness(), selected, false, null],
  ])('%s', (_name, readiness, selection, busy, reason) => {
    expect(pageReason(readiness, selection, busy)).toBe(reason);
  });

  it('submits only when ready, with a conversation and not busy', () => {
    expect(canSubmit(readyReadiness(), selected, false)).toBe(true);
    expect(canSubmit(readyReadiness(), selected, true)).toBe(false);
    expect(canSubmit(readyReadiness(), null, false)).toBe(false);
    expect(canSubmit(readyReadiness(), { ...selected, selected_image_model: 'gone' }, false)).toBe(false);
  });
});

describe('lastGeneratedImage', () => {
  const message = (id: string, jobIds: string[], conversationId = 'c1') => ({
    id,
    conversation_id: conversationId,
    role: 'assistant',
    job_ids: jobIds,
  });
  it('takes the last succeeded job with a stored asset, walking messages from the end', () => {
    const found = lastGeneratedImage(
      list({
        messages: [message('m1', ['j1']), message('m2', ['j2', 'j3']), message('m3', ['j4'], 'other')],
        jobs: [
          { id: 'j1', status: 'succeeded', output_asset_id: ASSET_A },
          { id: 'j2', status: 'succeeded', output_asset_id: ASSET_B },
          { id: 'j3', status: 'failed', output_asset_id: null },
          { id: 'j4', status: 'succeeded', output_asset_id: ASSET_A },
        ],
        assets: [{ id: ASSET_A }, { id: ASSET_B }],
      }),
    );
    expect(found?.id).toBe(ASSET_B);
  });
  it('moves to an earlier message when the newest job asset is not in the list', () => {
    const found = lastGeneratedImage(
      list({
        messages: [message('m1', ['j1']), message('m2', ['j0', 'j2'])],
        jobs: [
          { id: 'j0', status: 'succeeded', output_asset_id: ASSET_A },
          { id: 'j1', status: 'succeeded', output_asset_id: ASSET_A },
          { id: 'j2', status: 'succeeded', output_asset_id: ASSET_B },
        ],
        assets: [{ id: ASSET_A }],
      }),
    );
    expect(found?.id).toBe(ASSET_A);
  });
});

describe('editWarningShown', () => {
  const withImage = list({
    messages: [{ id: 'm1', conversation_id: 'c1', role: 'assistant', job_ids: ['j1'] }],
    jobs: [{ id: 'j1', status: 'succeeded', output_asset_id: ASSET_A }],
    assets: [{ id: ASSET_A }],
  });
  it.each([
    ['an edit phrase in English', 'Make it blue', 'en', true],
    ['the phrase in any case', 'TURN IT INTO a poster', 'en', true],
    ['a Chinese phrase with the English interface', '改成蓝色', 'en', false],
    ['a Chinese phrase', '改成蓝色', 'zh-CN', true],
    ['no phrase', 'a new cat', 'en', false],
  ] as const)('%s', (_name, text, language, shown) => {
    expect(editWarningShown(withImage, { text, reference: null }, readyReadiness(), language)).toBe(shown);
  });
  it('always warns with a reference, never for a verified edit model', () => {
    expect(editWarningShown(list({}), { text: '', reference: { id: ASSET_A } }, readyReadiness(), 'en')).toBe(true);
    const verified = list({ conversations: [conversation('c1', { selected_image_model: 'cx/gpt-5.5-image' })] });
    expect(editWarningShown(verified, { text: '', reference: { id: ASSET_A } }, readyReadiness(), 'en')).toBe(false);
  });
});

it('follows only the operation it started, from its first event on', () => {
  const marks = { current: null as string | null, awaiting: false };
  expect(acceptEvent(marks, 'op_1')).toBe(false);
  marks.awaiting = true;
  expect(acceptEvent(marks, undefined)).toBe(false);
  expect(acceptEvent(marks, 'op_1')).toBe(true);
  expect(marks.current).toBe('op_1');
  expect(acceptEvent(marks, 'op_2')).toBe(false);
  expect(acceptEvent(marks, 'op_1')).toBe(true);
});

it('keeps a job field where the event carries null', () => {
  const start = list({ jobs: [{ id: 'j1', status: 'running', output_asset_id: ASSET_A, error_kind: 'X' }] });
  expect(withJobStatus(start, 'j1', 'succeeded', null, null)?.jobs[0]).toEqual({
    id: 'j1',
    status: 'succeeded',
    output_asset_id: ASSET_A,
    error_kind: 'X',
  });
  expect(withJobStatus(start, 'j9', 'failed', null, null)).toBeNull();
});

it.each([
  [ASSET_A, 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit', `image-asset://localhost/${ASSET_A}`],
  [ASSET_A, 'Mozilla/5.0 (Windows NT 10.0)', `http://image-asset.localhost/${ASSET_A}`],
  ['A'.repeat(64), 'Linux', ''],
  ['../x', 'Linux', ''],
])('asset address of %s', (id, agent, address) => {
  expect(assetAddress(id, agent)).toBe(address);
});

it('names untitled conversations and maps error codes', () => {
  expect(displayTitle(conversation('c', { title: 'Cats', message_ids: ['m'] }) as unknown as Conversation)).toBe('Cats');
  expect(displayTitle(conversation('c', { title: '新对话', message_ids: ['m'] }) as unknown as Conversation)).toBeNull();
  expect(displayTitle(conversation('c', { title: 'Cats' }) as unknown as Conversation)).toBeNull();
  expect(errorKeyOf('WORKBENCH_CHAT_FAILED')).toBe('images.error.chatFailed');
  expect(errorKeyOf('WORKBENCH_FAILED')).toBe('images.error.failed');
  expect(errorKeyOf('')).toBe('images.error.failed');
});
