import type { JsonObject, WorkbenchList, WorkbenchReadiness } from '@/lib/bridge/types';
import { FakeBridge } from '@/testing/fakeBridge';

// A scripted image workbench on the native side for the chat images tests.

export const ASSET_A = 'a'.repeat(64);
export const ASSET_B = 'b'.repeat(64);

export function readyReadiness(fields: Partial<WorkbenchReadiness> = {}): WorkbenchReadiness {
  return {
    ready: true,
    has_credential: true,
    router_trusted: true,
    health_ok: true,
    store_corrupt: false,
    store_incompatible: false,
    chat_models: ['chat-1', 'chat-2'],
    image_models: [
      { id: 'img-1', display_name: 'img-1', verified_edit: false, allowed: true },
      { id: 'cx/gpt-5.5-image', display_name: 'cx/gpt-5.5-image', verified_edit: true, allowed: true },
    ],
    can_submit: true,
    reason: null,
    busy: false,
    ...fields,
  };
}

export function conversation(id: string, fields: JsonObject = {}): JsonObject {
  return {
    id,
    title: '新对话',
    created_at: '2026-12-15T10:00:00+00:00',
    updated_at: '2026-12-15T10:05:00+00:00',
    message_ids: [],
    selected_chat_model: 'chat-1',
    selected_image_model: 'img-1',
    selected_size: null,
    ...fields,
  };
}

export interface WorkbenchNative {
  readonly bridge: FakeBridge;
  list: WorkbenchList;
  readiness: WorkbenchReadiness;
  created: number;
}

export function workbenchNative(list: Partial<WorkbenchList> = {}, readiness = readyReadiness()): WorkbenchNative {
  const bridge = new FakeBridge();
  const native: WorkbenchNative = {
    bridge,
    list: { selected_conversation_id: null, conversations: [], messages: [], jobs: [], assets: [], ...list },
    readiness,
    created: 0,
  };
  bridge
    .answer('workbench_readiness', () => native.readiness)
    .answer('workbench_refresh_catalogs', () => native.readiness)
    .answer('workbench_list', () => native.list)
    .answer('workbench_create', () => {
      native.created += 1;
      const id = `c_new-${native.created}`;
      const created = conversation(id);
      native.list = { ...native.list, selected_conversation_id: id, conversations: [created, ...native.list.conversations] };
      return created;
    })
    .answer('workbench_set_options', () => null)
    .answer('workbench_select', (args) => {
      const id = (args.request as { conversation_id: string }).conversation_id;
      native.list = { ...native.list, selected_conversation_id: id };
      return id;
    });
  return native;
}
