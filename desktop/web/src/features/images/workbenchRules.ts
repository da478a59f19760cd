import type { JsonObject, WorkbenchList, WorkbenchReadiness } from '@/lib/bridge/types';
import type { Language } from '@/lib/i18n/dictionaries';

// Pure rules of the chat images section over the workbench's records.

export interface Conversation {
  readonly id: string;
  readonly title?: string;
  readonly updated_at?: string;
  readonly message_ids?: readonly string[];
  readonly selected_chat_model?: string | null;
  readonly selected_image_model?: string | null;
  readonly selected_size?: string | null;
}

export interface Message {
  readonly id: string;
  readonly conversation_id: string;
  readonly role: string;
  readonly visible_text?: string;
  readonly reference_asset_id?: string | null;
  readonly phase?: string | null;
  readonly error_kind?: string | null;
  readonly job_ids?: readonly string[];
}

export interface ImageJob {
  readonly id: string;
  readonly message_id?: string;
  readonly status?: string;
  readonly output_asset_id?: string | null;
  readonly error_kind?: string | null;
}

export interface AssetMeta {
  readonly id: string;
}

export interface Draft {
  readonly text: string;
  readonly reference: AssetMeta | null;
}

export const EMPTY_DRAFT: Draft = { text: '', reference: null };
export const EMPTY_LIST: WorkbenchList = {
  selected_conversation_id: null,
  conversations: [],
  messages: [],
  jobs: [],
  assets: [],
};

export const SIZES = ['1024x1024', '1792x1024', '1024x1792'] as const;
export const SIZE_LABEL_KEYS: Readonly<Record<string, string>> = {
  '1024x1024': 'images.size.square',
  '1792x1024': 'images.size.landscape',
  '1024x1792': 'images.size.portrait',
};
export const IMAGE_IMPORT_LIMIT_BYTES = 20_971_520;
export const UNTITLED_TITLE = '新对话';

const ASSET_ID = /^[0-9a-f]{64}$/;
const EDIT_PHRASES_EN = ['change it to', 'make it', 'turn it into', 'replace with', 'redo as'];
const EDIT_PHRASES_ZH = ['改成', '改一下', '换成', '重画成', '变成'];

export type PageReason =
  | 'WORKBENCH_CHECKING'
  | 'WORKBENCH_STORE_INCOMPATIBLE'
  | 'WORKBENCH_STORE_CORRUPT'
  | 'WORKBENCH_NO_CREDENTIAL'
  | 'WORKBENCH_ROUTER'
  | 'WORKBENCH_CATALOG'
  | 'WORKBENCH_MODEL_MISSING'
  | 'WORKBENCH_BUSY';

export const BLOCKING_REASON_KEYS: Readonly<Partial<Record<PageReason, string>>> = {
  WORKBENCH_NO_CREDENTIAL: 'images.ready.noCredential',
  WORKBENCH_ROUTER: 'images.ready.router',
  WORKBENCH_CATALOG: 'images.ready.catalog',
  WORKBENCH_MODEL_MISSING: 'images.ready.modelMissing',
  WORKBENCH_STORE_CORRUPT: 'images.ready.storeCorrupt',
  WORKBENCH_STORE_INCOMPATIBLE: 'images.ready.storeIncompatible',
};

const ERROR_KEYS: Readonly<Record<string, string>> = {
  WORKBENCH_BUSY: 'images.error.busy',
  WORKBENCH_INPUT_EMPTY: 'images.error.empty',
  WORKBENCH_INPUT_TOO_LARGE: 'images.error.tooLarge',
  WORKBENCH_IMAGE_INVALID: 'images.error.imageInvalid',
  WORKBENCH_IMAGE_TOO_LARGE: 'images.error.imageTooLarge',
  WORKBENCH_NO_REFERENCE: 'images.error.noReference',
  WORKBENCH_CANCELLED: 'images.error.cancelled',
  WORKBENCH_INTERRUPTED: 'images.error.interrupted',
  WORKBENCH_CHAT_FAILED: 'images.error.chatFailed',
  WORKBENCH_IMAGE_FAILED: 'images.error.imageFailed',
  WORKBENCH_TIMEOUT: 'images.error.timeout',
  WORKBENCH_IDENTITY: 'images.error.identity',
  WORKBENCH_REDIAL: 'images.error.redial',
  WORKBENCH_NOT_READY: 'images.error.notReady',
  WORKBENCH_STORE_CORRUPT: 'images.error.storeCorrupt',
  WORKBENCH_STORE_INCOMPATIBLE: 'images.error.storeIncompatible',
};

export function errorKeyOf(code: string | null | undefined): string {
  return typeof code === 'string' && Object.hasOwn(ERROR_KEYS, code) ? (ERROR_KEYS[code] as string) : 'images.error.failed';
}

export function conversationsOf(list: WorkbenchList): readonly Conversation[] {
  return list.conversations as unknown as readonly Conversation[];
}

export function messagesOf(list: WorkbenchList): readonly Message[] {
  return list.messages as unknown as readonly Message[];
}

export function jobsOf(list: WorkbenchList): readonly ImageJob[] {
  return list.jobs as unknown as readonly ImageJob[];
}

export function assetsOf(list: WorkbenchList): readonly AssetMeta[] {
  return list.assets as unknown as readonly AssetMeta[];
}

export function selectedConversation(list: WorkbenchList): Conversation | null {
  const id = list.selected_conversation_id;
  return id === null ? null : (conversationsOf(list).find((entry) => entry.id === id) ?? null);
}

export function threadOf(list: WorkbenchList): readonly Message[] {
  const id = list.selected_conversation_id;
  return id === null ? [] : messagesOf(list).filter((message) => message.conversation_id === id);
}

// The ids of one conversation's user messages, in the list's order.
export function userMessageIds(list: WorkbenchList, conversationId: string): readonly string[] {
  return messagesOf(list)
    .filter((message) => message.conversation_id === conversationId && message.role === 'user')
    .map((message) => message.id);
}

export function findAsset(list: WorkbenchList, id: string | null | undefined): AssetMeta | null {
  if (typeof id !== 'string') return null;
  return assetsOf(list).find((asset) => asset.id === id) ?? null;
}

export function lastGeneratedImage(list: WorkbenchList): AssetMeta | null {
  const thread = threadOf(list);
  const jobs = jobsOf(list);
  for (let m = thread.length - 1; m >= 0; m -= 1) {
    const ids = thread[m]?.job_ids ?? [];
    for (let j = ids.length - 1; j >= 0; j -= 1) {
      const job = jobs.find((entry) => entry.id === ids[j]);
      if (job?.status === 'succeeded' && typeof job.output_asset_id === 'string' && job.output_asset_id !== '') {
        const asset = findAsset(list, job.output_asset_id);
        if (asset !== null) return asset;
        break;
      }
    }
  }
  return null;
}

export function chatModelUsable(conversation: Conversation | null, readiness: WorkbenchReadiness | null): boolean {
  const model = conversation?.selected_chat_model;
  return typeof model === 'string' && model !== '' && readiness !== null && readiness.chat_models.includes(model);
}

export function imageModelUsable(conversation: Conversation | null, readiness: WorkbenchReadiness | null): boolean {
  const model = conversation?.selected_image_model;
  return (
    typeof model === 'string' &&
    model !== '' &&
    readiness !== null &&
    readiness.image_models.some((entry) => entry.id === model && entry.allowed)
  );
}

export function pageReason(
  readiness: WorkbenchReadiness | null,
  conversation: Conversation | null,
  busy: boolean,
): PageReason | null {
  if (readiness === null) return 'WORKBENCH_CHECKING';
  if (readiness.store_incompatible) return 'WORKBENCH_STORE_INCOMPATIBLE';
  if (readiness.store_corrupt) return 'WORKBENCH_STORE_CORRUPT';
  if (!readiness.has_credential) return 'WORKBENCH_NO_CREDENTIAL';
  if (!readiness.router_trusted || !readiness.health_ok) return 'WORKBENCH_ROUTER';
  if (readiness.chat_models.length === 0 || !readiness.image_models.some((entry) => entry.allowed)) {
    return 'WORKBENCH_CATALOG';
  }
  if (conversation !== null && (!chatModelUsable(conversation, readiness) || !imageModelUsable(conversation, readiness))) {
    return 'WORKBENCH_MODEL_MISSING';
  }
  if (busy) return 'WORKBENCH_BUSY';
  return null;
}

export function isBlocking(reason: PageReason | null): boolean {
  return reason !== null && reason !== 'WORKBENCH_CHECKING' && reason !== 'WORKBENCH_BUSY';
}

export function canSubmit(readiness: WorkbenchReadiness | null, conversation: Conversation | null, busy: boolean): boolean {
  return (
    readiness !== null &&
    readiness.has_credential &&
    readiness.router_trusted &&
    readiness.health_ok &&
    !readiness.store_corrupt &&
    !readiness.store_incompatible &&
    chatModelUsable(conversation, readiness) &&
    imageModelUsable(conversation, readiness) &&
    conversation !== null &&
    !busy
  );
}

export function hasEditPhrase(text: string, language: Language): boolean {
  if (language === 'en') {
    const lower = text.toLowerCase();
    return EDIT_PHRASES_EN.some((phrase) => lower.includes(phrase));
  }
  return EDIT_PHRASES_ZH.some((phrase) => text.includes(phrase));
}

export function editWarningShown(
  list: WorkbenchList,
  draft: Draft,
  readiness: WorkbenchReadiness | null,
  language: Language,
): boolean {
  const conversation = selectedConversation(list);
  const entry = readiness?.image_models.find((model) => model.id === conversation?.selected_image_model);
  if (entry === undefined || entry.verified_edit) return false;
  if (draft.reference !== null) return true;
  return lastGeneratedImage(list) !== null && hasEditPhrase(draft.text, language);
}

export function assetAddress(id: unknown, userAgent: string = navigator.userAgent): string {
  if (typeof id !== 'string' || !ASSET_ID.test(id)) return '';
  return userAgent.toLowerCase().includes('windows')
    ? `http://image-asset.localhost/${id}`
    : `image-asset://localhost/${id}`;
}

export function displayTitle(conversation: Conversation | null): string | null {
  if (conversation === null) return null;
  const count = conversation.message_ids?.length ?? 0;
  if (count === 0 || conversation.title === UNTITLED_TITLE || typeof conversation.title !== 'string') return null;
  return conversation.title;
}

export function timeLabel(value: unknown, language: Language): string {
  if (typeof value !== 'string') return '';
  const time = new Date(value);
  if (Number.isNaN(time.getTime())) return '';
  return new Intl.DateTimeFormat(language === 'en' ? 'en' : 'zh-CN', {
    month: 'numeric',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  }).format(time);
}

export function progressKey(phase: unknown): string | null {
  switch (phase) {
    case 'requesting':
      return 'images.phase.requesting';
    case 'thinking':
      return 'images.phase.thinking';
    case 'imaging':
      return 'images.phase.imaging';
    default:
      return null;
  }
}

export function jobStatusKey(status: unknown): string {
  switch (status) {
    case 'cancelled':
      return 'images.status.cancelled';
    case 'interrupted':
      return 'images.status.interrupted';
    case 'failed':
      return 'images.status.failed';
    default:
      return 'images.status.running';
  }
}

// The filter every workbench event passes: only the operation this page started is followed.
export interface OperationMarks {
  current: string | null;
  awaiting: boolean;
}

export function acceptEvent(marks: OperationMarks, operationId: unknown): boolean {
  if (typeof operationId !== 'string' || operationId === '') return false;
  if (marks.current !== null) return operationId === marks.current;
  if (!marks.awaiting) return false;
  marks.current = operationId;
  return true;
}

function replaceById<T extends { id: string }>(
  records: ReadonlyArray<JsonObject>,
  id: string,
  change: (record: T) => T,
): JsonObject[] | null {
  const index = records.findIndex((record) => record.id === id);
  if (index < 0) return null;
  const next = [...records];
  next[index] = change(records[index] as unknown as T) as unknown as JsonObject;
  return next;
}

// Each gives the patched list, or null when the record is not held (the caller reloads).
export function withMessageText(list: WorkbenchList, id: string, text: string): WorkbenchList | null {
  const messages = replaceById<Message>(list.messages, id, (message) => ({ ...message, visible_text: text }));
  return messages === null ? null : { ...list, messages };
}

export function withMessagePhase(list: WorkbenchList, id: string, phase: string): WorkbenchList | null {
  const messages = replaceById<Message>(list.messages, id, (message) => ({ ...message, phase }));
  return messages === null ? null : { ...list, messages };
}

export function withJobStatus(
  list: WorkbenchList,
  id: string,
  status: string,
  outputAssetId: string | null,
  errorKind: string | null,
): WorkbenchList | null {
  const jobs = replaceById<ImageJob>(list.jobs, id, (job) => ({
    ...job,
    status,
    ...(outputAssetId !== null && { output_asset_id: outputAssetId }),
    ...(errorKind !== null && { error_kind: errorKind }),
  }));
  return jobs === null ? null : { ...list, jobs };
}

export function isWorkbenchList(value: unknown): value is WorkbenchList {
  if (typeof value !== 'object' || value === null) return false;
  const list = value as Record<string, unknown>;
  const id = list.selected_conversation_id;
  return (
    (id === null || typeof id === 'string') &&
    ['conversations', 'messages', 'jobs', 'assets'].every((key) => Array.isArray(list[key]))
  );
}
