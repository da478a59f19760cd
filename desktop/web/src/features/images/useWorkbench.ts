import { useCallback, useEffect, useRef, useState } from 'react';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import { readFailureCode } from '@/lib/bridge/failure';
import type {
  PollSnapshot,
  WorkbenchChatDelta,
  WorkbenchImageStatus,
  WorkbenchList,
  WorkbenchOperationDone,
  WorkbenchPhaseEvent,
  WorkbenchReadiness,
} from '@/lib/bridge/types';
import { useSubscription } from '@/lib/bridge/useSubscription';
import {
  acceptEvent,
  canSubmit,
  EMPTY_DRAFT,
  EMPTY_LIST,
  errorKeyOf,
  IMAGE_IMPORT_LIMIT_BYTES,
  isWorkbenchList,
  jobsOf,
  messagesOf,
  selectedConversation,
  userMessageIds,
  withJobStatus,
  withMessagePhase,
  withMessageText,
  type AssetMeta,
  type Draft,
  type OperationMarks,
} from './workbenchRules';

export interface WorkbenchState {
  readonly list: WorkbenchList;
  readonly readiness: WorkbenchReadiness | null;
  readonly drafts: Readonly<Record<string, Draft>>;
  readonly errorKey: string;
  readonly noticeKey: string;
  // The file the last save wrote, shown with `images.savedTo`.
  readonly savedPath: string;
  readonly running: boolean;
  readonly pendingText: string;
  readonly pendingDeletion: string | null;
  readonly railCollapsed: boolean;
  readonly dragging: boolean;
  readonly loading: boolean;
}

const INITIAL: WorkbenchState = {
  list: EMPTY_LIST,
  readiness: null,
  drafts: {},
  errorKey: '',
  noticeKey: '',
  savedPath: '',
  running: false,
  pendingText: '',
  pendingDeletion: null,
  railCollapsed: false,
  dragging: false,
  loading: true,
};

// The file facts an import needs; a File serves.
export interface ImageFile {
  readonly type: string;
  readonly size: number;
  arrayBuffer(): Promise<ArrayBuffer>;
}

function codeOf(reason: unknown): string {
  return readFailureCode(reason, '');
}

export function useWorkbench(api: DesktopApi) {
  const [state, setState] = useState<WorkbenchState>(INITIAL);
  const latest = useRef(state);
  const alive = useRef(true);
  const marks = useRef<OperationMarks>({ current: null, awaiting: false });
  // One initial load per mount, however often the mount effect runs.
  const initialLoad = useRef<Promise<[WorkbenchReadiness, WorkbenchList]> | null>(null);

  const patch = useCallback((change: (current: WorkbenchState) => Partial<WorkbenchState>) => {
    if (!alive.current) return;
    const next = { ...latest.current, ...change(latest.current) };
    latest.current = next;
    setState(next);
  }, []);

  const fetchBoth = useCallback(
    () => Promise.all([api.getWorkbenchReadiness(), api.listWorkbench()]) as Promise<[WorkbenchReadiness, WorkbenchList]>,
    [api],
  );
  // Of readiness answers that cross, the last one asked for counts.
  const readinessAsked = useRef(0);
  const fetchReadiness = useCallback(async () => {
    readinessAsked.current += 1;
    const asked = readinessAsked.current;
    try {
      const readiness = await api.getWorkbenchReadiness();
      if (asked === readinessAsked.current) patch(() => ({ readiness }));
    } catch {
      // The last readiness stays.
    }
  }, [api, patch]);
  const reloadList = useCallback(async (): Promise<WorkbenchList | null> => {
    try {
      const list = await api.listWorkbench();
      if (!isWorkbenchList(list)) return null;
      patch(() => ({ list }));
      return list;
    } catch {
      return null;
    }
  }, [api, patch]);

  useEffect(() => {
    alive.current = true;
    if (initialLoad.current === null) {
      initialLoad.current = (async () => {
        const [readiness, list] = await fetchBoth();
        if (list.selected_conversation_id === null && !readiness.store_corrupt && !readiness.store_incompatible) {
          await api.createWorkbenchConversation();
          return fetchBoth();
        }
        return [readiness, list] as [WorkbenchReadiness, WorkbenchList];
      })();
    }
    initialLoad.current.then(
      ([readiness, list]) => patch(() => ({ readiness, list, loading: false })),
      () => patch(() => ({ errorKey: 'images.error.failed', loading: false })),
    );
    return () => {
      alive.current = false;
    };
  }, [api, fetchBoth, patch]);

  // --- events -------------------------------------------------------------

  const onDelta = useCallback(
    (event: WorkbenchChatDelta) => {
      if (!alive.current || !acceptEvent(marks.current, event?.operation_id)) return;
      const next = withMessageText(latest.current.list, event.message_id, event.visible_text);
      if (next === null) void reloadList();
      else patch(() => ({ list: next }));
    },
    [patch, reloadList],
  );
  const onPhase = useCallback(
    (event: WorkbenchPhaseEvent) => {
      if (!alive.current || !acceptEvent(marks.current, event?.operation_id)) return;
      const next = withMessagePhase(latest.current.list, event.message_id, event.phase);
      if (next === null) void reloadList();
      else patch(() => ({ list: next }));
    },
    [patch, reloadList],
  );
  const onImageStatus = useCallback(
    (event: WorkbenchImageStatus) => {
      if (!alive.current || !acceptEvent(marks.current, event?.operation_id)) return;
      const next = withJobStatus(latest.current.list, event.job_id, event.status, event.output_asset_id, event.error_kind);
      if (next === null) void reloadList();
      else patch(() => ({ list: next }));
    },
    [patch, reloadList],
  );
  const onDone = useCallback(
    (event: WorkbenchOperationDone) => {
      if (!alive.current || !acceptEvent(marks.current, event?.operation_id)) return;
      marks.current = { current: null, awaiting: false };
      patch(() => ({ running: false }));
      void fetchReadiness();
      void reloadList();
    },
    [patch, fetchReadiness, reloadList],
  );
  // The router may stop, start or be replaced while the section is shown (from the tray,
  // or by itself): readiness is asked again whenever its state, pid or address changes.
  const routerSeen = useRef<string | null>(null);
  const onSnapshot = useCallback(
    (snapshot: PollSnapshot) => {
      if (!alive.current) return;
      const status = snapshot?.status;
      const router = status === undefined ? '' : `${status.state}|${status.pid ?? ''}|${status.listen_addr ?? ''}`;
      if (router === routerSeen.current) return;
      routerSeen.current = router;
      void fetchReadiness();
    },
    [fetchReadiness],
  );
  useSubscription(api.subscribePollSnapshots, onSnapshot);
  useSubscription(api.subscribeWorkbenchChatDelta, onDelta);
  useSubscription(api.subscribeWorkbenchPhase, onPhase);
  useSubscription(api.subscribeWorkbenchImageStatus, onImageStatus);
  useSubscription(api.subscribeWorkbenchOperationDone, onDone);

  // --- derived --------------------------------------------------------------

  const conversation = selectedConversation(state.list);
  const busy = state.readiness?.busy === true || state.running;
  const submittable = canSubmit(state.readiness, conversation, busy);
  const draft = (conversation !== null ? state.drafts[conversation.id] : undefined) ?? EMPTY_DRAFT;

  const currentDraft = (): { id: string; draft: Draft } | null => {
    const selected = selectedConversation(latest.current.list);
    if (selected === null) return null;
    return { id: selected.id, draft: latest.current.drafts[selected.id] ?? EMPTY_DRAFT };
  };
  const setDraft = (id: string, next: Draft) => patch((current) => ({ drafts: { ...current.drafts, [id]: next } }));
  const latestCanSubmit = () => {
    const current = latest.current;
    const selected = selectedConversation(current.list);
    return canSubmit(current.readiness, selected, current.readiness?.busy === true || current.running);
  };

  // --- actions --------------------------------------------------------------

  const send = async (forceImage: boolean) => {
    const target = currentDraft();
    if (target === null || !latestCanSubmit()) return;
    const kept = target.draft;
    const trimmed = kept.text.trim();
    if (trimmed === '' && kept.reference === null) {
      patch(() => ({ errorKey: 'images.error.empty' }));
      return;
    }
    // The user messages the thread holds before the send: a send whose message was
    // recorded adds an id, whatever its text (an earlier message may read the same).
    const before = new Set(userMessageIds(latest.current.list, target.id));
    marks.current = { current: null, awaiting: true };
    patch((current) => ({
      errorKey: '',
      noticeKey: '',
      savedPath: '',
      running: true,
      pendingText: trimmed,
      drafts: { ...current.drafts, [target.id]: EMPTY_DRAFT },
    }));
    try {
      const list = await api.sendWorkbench(target.id, kept.text, forceImage, kept.reference?.id ?? null);
      if (isWorkbenchList(list)) patch(() => ({ list }));
      await fetchReadiness();
    } catch (reason) {
      const code = codeOf(reason);
      patch(() => ({ errorKey: errorKeyOf(code) }));
      let restore = code === 'WORKBENCH_BUSY';
      if (!restore) {
        // The draft comes back unless the workbench recorded the user's message.
        const reloaded = await reloadList();
        restore = reloaded === null || !userMessageIds(reloaded, target.id).some((id) => !before.has(id));
      }
      if (restore) setDraft(target.id, kept);
    } finally {
      marks.current = { ...marks.current, awaiting: false };
      patch(() => ({ running: false, pendingText: '' }));
    }
  };

  const regenerate = async (jobId: string) => {
    const target = currentDraft();
    if (target === null || !latestCanSubmit()) return;
    marks.current = { current: null, awaiting: true };
    patch(() => ({ errorKey: '', running: true }));
    try {
      const answer = await api.regenerateWorkbench(target.id, jobId, target.draft.reference?.id ?? null);
      if (isWorkbenchList(answer)) {
        patch((current) => ({
          list: { ...current.list, messages: answer.messages, jobs: answer.jobs, assets: answer.assets },
        }));
      }
    } catch (reason) {
      patch(() => ({ errorKey: errorKeyOf(codeOf(reason)) }));
    } finally {
      marks.current = { ...marks.current, awaiting: false };
      patch(() => ({ running: false }));
    }
  };

  const stop = () => {
    if (latest.current.readiness?.busy !== true && !latest.current.running) return;
    api.cancelWorkbench().catch((reason: unknown) => patch(() => ({ errorKey: errorKeyOf(codeOf(reason)) })));
  };

  const setOption = async (option: 'chatModel' | 'imageModel' | 'size', value: string) => {
    const selected = selectedConversation(latest.current.list);
    if (selected === null) return;
    const options = value === '' && option !== 'size' ? {} : { [option]: value };
    try {
      await api.setWorkbenchOptions(selected.id, options);
    } catch {
      // The page keeps its state.
    }
    await reloadList();
    await fetchReadiness();
  };

  const newConversation = async (): Promise<string | null> => {
    try {
      const created = (await api.createWorkbenchConversation()) as unknown as { id?: unknown };
      const id = typeof created?.id === 'string' ? created.id : null;
      await reloadList();
      if (id !== null) setDraft(id, EMPTY_DRAFT);
      await fetchReadiness();
      return id;
    } catch {
      return null;
    }
  };

  const select = async (conversationId: string) => {
    try {
      const selected = (await api.selectWorkbenchConversation(conversationId)) as unknown;
      if (selected === null || typeof selected === 'string') {
        patch((current) => ({ list: { ...current.list, selected_conversation_id: selected } }));
      }
      await reloadList();
    } catch {
      // The page keeps its state.
    }
  };

  const askDelete = (conversationId: string) => patch(() => ({ pendingDeletion: conversationId }));
  const cancelDelete = () => patch(() => ({ pendingDeletion: null }));
  const confirmDelete = async () => {
    const id = latest.current.pendingDeletion;
    patch(() => ({ pendingDeletion: null }));
    if (id === null) return;
    try {
      const answer = (await api.deleteWorkbenchConversation(id)) as unknown as {
        selected_conversation_id: string | null;
        conversations: WorkbenchList['conversations'];
      };
      patch((current) => {
        const gone = new Set(messagesOf(current.list).filter((message) => message.conversation_id === id).map((m) => m.id));
        const drafts = { ...current.drafts };
        delete drafts[id];
        return {
          drafts,
          list: {
            ...current.list,
            selected_conversation_id: answer.selected_conversation_id,
            conversations: answer.conversations,
            messages: current.list.messages.filter((message) => message.conversation_id !== id),
            jobs: current.list.jobs.filter((_job, index) => !gone.has(jobsOf(current.list)[index]?.message_id ?? '')),
          },
        };
      });
      await reloadList();
    } catch {
      // The page keeps its state.
    }
  };

  const setReference = (reference: AssetMeta | null) => {
    const target = currentDraft();
    if (target !== null) setDraft(target.id, { ...target.draft, reference });
  };
  const setText = (text: string) => {
    const target = currentDraft();
    if (target !== null) setDraft(target.id, { ...target.draft, text });
  };

  const upload = async () => {
    patch(() => ({ errorKey: '' }));
    try {
      const asset = (await api.pickWorkbenchReference()) as unknown as AssetMeta;
      if (typeof asset?.id === 'string') {
        setReference(asset);
        patch(() => ({ errorKey: '' }));
      }
    } catch (reason) {
      // A closed dialog is no failure; anything else, also without a code, is shown.
      const code = codeOf(reason);
      if (code !== 'WORKBENCH_CANCELLED') patch(() => ({ errorKey: errorKeyOf(code) }));
    }
  };

  const importFile = async (file: ImageFile) => {
    if (file.size > IMAGE_IMPORT_LIMIT_BYTES) {
      patch(() => ({ errorKey: 'images.error.imageTooLarge' }));
      return;
    }
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      if (bytes.byteLength > IMAGE_IMPORT_LIMIT_BYTES) {
        patch(() => ({ errorKey: 'images.error.imageTooLarge' }));
        return;
      }
      const asset = (await api.importWorkbenchBytes(bytes)) as unknown as AssetMeta;
      if (typeof asset?.id === 'string') {
        setReference(asset);
        patch(() => ({ errorKey: '' }));
      }
    } catch (reason) {
      patch(() => ({ errorKey: errorKeyOf(codeOf(reason)) }));
    }
  };

  const applyStarter = async (text: string) => {
    let target = currentDraft();
    if (target === null) {
      const id = await newConversation();
      if (id === null) return;
      target = { id, draft: latest.current.drafts[id] ?? EMPTY_DRAFT };
    }
    setDraft(target.id, { ...target.draft, text });
  };

  const checkAgain = async () => {
    try {
      const readiness = await api.refreshWorkbenchCatalogs();
      patch(() => ({ readiness }));
    } catch {
      patch(() => ({ errorKey: 'images.error.failed' }));
    }
  };

  const rebuild = async () => {
    try {
      await api.rebuildWorkbench();
    } catch {
      return;
    }
    patch(() => ({ noticeKey: 'images.rebuildDone' }));
    try {
      const [readiness, list] = await fetchBoth();
      patch(() => ({ readiness, list }));
    } catch {
      patch(() => ({ errorKey: 'images.error.failed' }));
    }
  };

  const save = async (assetId: string) => {
    patch(() => ({ errorKey: '', noticeKey: '', savedPath: '' }));
    try {
      const path = await api.saveWorkbenchAsset(assetId);
      if (typeof path === 'string' && path !== '') patch(() => ({ noticeKey: 'images.savedTo', savedPath: path }));
    } catch (reason) {
      // A closed dialog is no failure.
      const code = codeOf(reason);
      if (code !== 'WORKBENCH_CANCELLED') patch(() => ({ errorKey: errorKeyOf(code) }));
    }
  };

  return {
    state,
    conversation,
    draft,
    busy,
    canSubmit: submittable,
    actions: {
      send,
      regenerate,
      stop,
      setOption,
      newConversation,
      select,
      askDelete,
      cancelDelete,
      confirmDelete,
      setText,
      setReference,
      upload,
      importFile,
      applyStarter,
      checkAgain,
      rebuild,
      save,
      setDragging: (dragging: boolean) => patch(() => ({ dragging })),
      toggleRail: () => patch((current) => ({ railCollapsed: !current.railCollapsed })),
    },
  };
}
