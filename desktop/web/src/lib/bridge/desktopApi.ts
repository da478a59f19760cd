import { clampLineLimit, redactSecrets, tailRedactedLines } from '../validation/redaction';
import { COMMAND_NAMES, EVENT_NAMES, type EventName } from './commands';
import { shellInvoke, shellListen, type Invoke, type Listen } from './shellBridge';
import type {
  AgentCleanupPreviewRequest,
  AgentCleanupWriteRequest,
  AgentDetect,
  AgentId,
  AgentPreviewRequest,
  AgentRenderRequest,
  AgentWriteMode,
  AgentWriteRequest,
  APIKeyUsage,
  AppLogRecord,
  AppLogs,
  AutostartState,
  ComponentVersions,
  CredentialStatus,
  DesktopPaths,
  Diagnostics,
  DiagnosticSnapshot,
  IdentityConnectAnswer,
  IdentityStatus,
  JsonObject,
  JsonValue,
  ListenConfig,
  ModelConfig,
  OccupantTermination,
  PollSnapshot,
  RouterHealth,
  RouterLogs,
  RouterStatus,
  UpdateCheckResult,
  UpdateProgress,
  UsagePeriod,
  WorkbenchChatDelta,
  WorkbenchImageStatus,
  WorkbenchList,
  WorkbenchOperationDone,
  WorkbenchOptions,
  WorkbenchPhaseEvent,
  WorkbenchReadiness,
} from './types';

export type Unsubscribe = () => void;
export type Subscribe<T> = (handler: (payload: T) => void) => Promise<Unsubscribe>;
export type SubscribeSignal = (handler: () => void) => Promise<Unsubscribe>;

// The one object through which the page reaches native code. It keeps no
// state: every method hands back the invoke promise, except the four that
// reshape (and redact) what they answer.
export interface DesktopApi {
  getIdentityStatus(): Promise<IdentityStatus>;
  connectIdentity(): Promise<IdentityConnectAnswer>;
  renewIdentity(): Promise<unknown>;
  disconnectIdentity(): Promise<IdentityStatus>;
  getRouterStatus(): Promise<RouterStatus>;
  getListenConfig(): Promise<ListenConfig>;
  setListenOverride(port: number): Promise<ListenConfig>;
  clearListenOverride(): Promise<ListenConfig>;
  startRouter(): Promise<RouterStatus>;
  stopRouter(): Promise<RouterStatus>;
  inspectRouterOccupant(): Promise<unknown>;
  forceTerminateRouterOccupant(confirmationToken: string): Promise<OccupantTermination>;
  cancelRouterReleaseObservation(): Promise<null>;
  retryRouterHealth(): Promise<RouterHealth>;
  getPollSnapshot(): Promise<PollSnapshot>;
  getRouterLogs(limit?: number): Promise<RouterLogs>;
  getAppLogs(limit?: number): Promise<AppLogs>;
  getComponentVersions(): Promise<ComponentVersions>;
  collectDiagnostics(): Promise<Diagnostics>;
  getDiagnosticSnapshot(): Promise<DiagnosticSnapshot>;
  // Offers the native save dialog and writes the log bundle where the user chose; answers
  // the path written (unchecked: src/lib/supportBundle reads it), rejects with
  // DIALOG_CANCELLED when the dialog is dismissed.
  exportSupportBundle(): Promise<unknown>;
  openGithubReleases(): Promise<unknown>;
  openLogLocation(): Promise<unknown>;
  // Every copy button writes through this: the web view takes a page's own clipboard write
  // only straight from a press, and each copy first waits for a native answer.
  writeClipboardText(text: string): Promise<null>;
  detectAgents(): Promise<AgentDetect>;
  discoverModels(agents: readonly AgentId[]): Promise<JsonObject>;
  renderAgentConfig(
    agents: readonly AgentId[],
    flowId: string,
    catalogToken: string,
    modelConfig: ModelConfig,
  ): Promise<JsonObject>;
  previewAgents(
    agents: readonly AgentId[],
    flowId: string,
    catalogToken: string,
    modelConfig: ModelConfig,
    modes: Readonly<Partial<Record<AgentId, AgentWriteMode>>>,
  ): Promise<JsonObject>;
  writeAgents(
    agents: readonly AgentId[],
    flowId: string,
    catalogToken: string,
    modelConfig: ModelConfig,
    revisionToken: string,
    approveManagedOverwrite: boolean,
    approveCodexAuthChange: boolean,
    approveRebuild: readonly AgentId[],
  ): Promise<JsonObject>;
  previewAgentCleanup(agent: AgentId): Promise<JsonObject>;
  writeAgentCleanup(
    agent: AgentId,
    revisionToken: string,
    approveManagedOverwrite: boolean,
  ): Promise<JsonObject>;
  /** Keeps the Agents' files as they are after a journal recovery could not prove them. */
  keepAgentFilesAsTheyAre(): Promise<JsonObject>;
  destroyAgentModelFlow(flowId: string): Promise<unknown>;
  importAgentModelConfig(content: string, agents: readonly AgentId[], flowId: string): Promise<ModelConfig>;
  exportAgentModelConfig(modelConfig: ModelConfig, agents: readonly AgentId[], flowId: string): Promise<string>;
  // Offers the native save dialog and writes `content` where the user chose; answers the
  // path written (unchecked: the caller reads it), rejects with DIALOG_CANCELLED when the
  // dialog is dismissed.
  saveAgentModelConfig(content: string): Promise<unknown>;
  // Offers the native open dialog and reads the file the user chose; answers {name, content}
  // (unchecked: the caller reads it), rejects with DIALOG_CANCELLED when the dialog is
  // dismissed.
  openAgentModelConfig(): Promise<unknown>;
  getCredential(): Promise<CredentialStatus>;
  saveCredential(apiKey: string): Promise<CredentialStatus>;
  deleteCredential(): Promise<CredentialStatus>;
  getAPIKeyUsage(period: UsagePeriod): Promise<APIKeyUsage>;
  getAutostart(): Promise<AutostartState>;
  setAutostart(enabled: boolean): Promise<boolean>;
  setNativeLanguage(language: string): Promise<null>;
  getDesktopPaths(): Promise<DesktopPaths>;
  prepareForUninstall(): Promise<unknown>;
  setWindowVisibility(visible: boolean): Promise<null>;
  setAgentDraftDirty(dirty: boolean): Promise<null>;
  resolveAppQuit(confirmed: boolean): Promise<null>;
  checkForUpdate(): Promise<UpdateCheckResult>;
  installUpdate(version: string): Promise<unknown>;
  getWorkbenchReadiness(): Promise<WorkbenchReadiness>;
  refreshWorkbenchCatalogs(): Promise<WorkbenchReadiness>;
  listWorkbench(): Promise<WorkbenchList>;
  createWorkbenchConversation(): Promise<WorkbenchList>;
  selectWorkbenchConversation(conversationId: string): Promise<WorkbenchList>;
  deleteWorkbenchConversation(conversationId: string): Promise<WorkbenchList>;
  setWorkbenchOptions(conversationId: string, options: WorkbenchOptions): Promise<WorkbenchList>;
  pickWorkbenchReference(): Promise<JsonObject>;
  importWorkbenchBytes(bytes: Uint8Array | readonly number[]): Promise<JsonObject>;
  quoteWorkbenchAsset(assetId: string): Promise<JsonObject>;
  sendWorkbench(
    conversationId: string,
    text: string,
    forceImage: boolean,
    referenceAssetId?: string | null,
  ): Promise<WorkbenchList>;
  regenerateWorkbench(
    conversationId: string,
    jobId: string,
    referenceAssetId?: string | null,
  ): Promise<WorkbenchList>;
  cancelWorkbench(): Promise<unknown>;
  saveWorkbenchAsset(assetId: string): Promise<unknown>;
  rebuildWorkbench(): Promise<WorkbenchList>;

  subscribePollSnapshots: Subscribe<PollSnapshot>;
  subscribeMainWindowFocused: SubscribeSignal;
  subscribeAgentDraftQuitRequested: SubscribeSignal;
  subscribeUpdateProgress: Subscribe<UpdateProgress>;
  subscribeWorkbenchChatDelta: Subscribe<WorkbenchChatDelta>;
  subscribeWorkbenchPhase: Subscribe<WorkbenchPhaseEvent>;
  subscribeWorkbenchImageStatus: Subscribe<WorkbenchImageStatus>;
  subscribeWorkbenchOperationDone: Subscribe<WorkbenchOperationDone>;
}

const APP_LOG_FIELDS = [
  'ts',
  'level',
  'event',
  'component',
  'code',
  'stage',
  'outcome',
  'duration_ms',
  'detail',
] as const satisfies ReadonlyArray<keyof AppLogRecord>;

function fieldOf(value: unknown, key: string): unknown {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>)[key] : undefined;
}

function textOf(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

// Only the fields the logs screen reads; anything else the native side adds
// never reaches a screen.
function pickAppLogRecord(record: unknown): AppLogRecord {
  const picked: Record<string, JsonValue> = {};
  if (typeof record === 'object' && record !== null) {
    for (const field of APP_LOG_FIELDS) {
      if (Object.hasOwn(record, field)) {
        picked[field] = (record as Record<string, JsonValue>)[field] as JsonValue;
      }
    }
  }
  return picked as AppLogRecord;
}

export function createDesktopApi(invoke: Invoke = shellInvoke, listen: Listen = shellListen): DesktopApi {
  const call = <T>(command: string, args: Record<string, unknown> = {}) => invoke(command, args) as Promise<T>;
  const request = <T>(command: string, fields: Record<string, unknown>) => call<T>(command, { request: fields });

  const subscribe =
    <T>(event: EventName): Subscribe<T> =>
    (handler) =>
      listen(event, (envelope) => handler(envelope.payload as T));
  const subscribeSignal =
    (event: EventName): SubscribeSignal =>
    (handler) =>
      listen(event, () => handler());

  const C = COMMAND_NAMES;
  return {
    getIdentityStatus: () => call(C.identityStatus),
    connectIdentity: () => call(C.identityConnect),
    renewIdentity: () => call(C.identityRenew),
    disconnectIdentity: () => call(C.identityDisconnect),
    getRouterStatus: () => call(C.routerStatus),
    getListenConfig: () => call(C.routerListenConfig),
    setListenOverride: (port) => call(C.routerSetListenOverride, { port }),
    clearListenOverride: () => call(C.routerClearListenOverride),
    startRouter: () => call(C.routerStart, { owner: 'desktop' }),
    stopRouter: () => call(C.routerStop),
    inspectRouterOccupant: () => call(C.routerInspectOccupant),
    forceTerminateRouterOccupant: (confirmationToken) =>
      request(C.routerForceTerminateOccupant, { confirmation_token: confirmationToken }),
    cancelRouterReleaseObservation: () => call(C.routerCancelReleaseObservation),
    retryRouterHealth: () => call(C.routerHealth),
    getPollSnapshot: () => call(C.pollSnapshot),

    getRouterLogs: async (limit = 200) => {
      const n = clampLineLimit(limit);
      const answer = await invoke(C.routerLogs, { limit: n });
      const lines = fieldOf(answer, 'lines');
      const texts = Array.isArray(lines) ? lines.map(textOf) : [];
      return { lines: tailRedactedLines(texts, n) };
    },
    getAppLogs: async (limit = 200) => {
      const n = clampLineLimit(limit);
      const answer = await invoke(C.appLogs, { limit: n });
      const records = fieldOf(answer, 'records');
      return { records: Array.isArray(records) ? records.slice(0, n).map(pickAppLogRecord) : [] };
    },
    getComponentVersions: () => call(C.componentVersions),
    collectDiagnostics: async () => {
      const answer = await invoke(C.diagnosticsCollect, {});
      return { summary: redactSecrets(textOf(fieldOf(answer, 'summary'))) };
    },
    getDiagnosticSnapshot: async () => {
      const answer = await invoke(C.diagnosticsSnapshot, {});
      const whole = typeof answer === 'object' && answer !== null ? answer : {};
      return { ...whole, summary: redactSecrets(textOf(fieldOf(answer, 'summary'))) } as DiagnosticSnapshot;
    },
    exportSupportBundle: () => call(C.exportSupportBundle),
    openGithubReleases: () => call(C.openGithubReleases),
    openLogLocation: () => call(C.openLogLocation),
    writeClipboardText: (text) => call(C.clipboardWriteText, { text }),

    detectAgents: () => call(C.agentDetect),
    discoverModels: (agents) => request(C.agentModels, { agents }),
    renderAgentConfig: (agents, flowId, catalogToken, modelConfig) =>
      request(C.agentRender, {
        agents,
        flow_id: flowId,
        catalog_token: catalogToken,
        model_config: modelConfig,
      } satisfies AgentRenderRequest),
    previewAgents: (agents, flowId, catalogToken, modelConfig, modes) =>
      request(C.agentPreview, {
        agents,
        flow_id: flowId,
        catalog_token: catalogToken,
        model_config: modelConfig,
        modes,
      } satisfies AgentPreviewRequest),
    writeAgents: (
      agents,
      flowId,
      catalogToken,
      modelConfig,
      revisionToken,
      approveManagedOverwrite,
      approveCodexAuthChange,
      approveRebuild,
    ) =>
      request(C.agentWrite, {
        agents,
        flow_id: flowId,
        catalog_token: catalogToken,
        model_config: modelConfig,
        revision_token: revisionToken,
        approve_managed_overwrite: approveManagedOverwrite,
        approve_codex_auth_change: approveCodexAuthChange,
        approve_rebuild: approveRebuild,
      } satisfies AgentWriteRequest),
    previewAgentCleanup: (agent) =>
      request(C.agentCleanupPreview, { agent } satisfies AgentCleanupPreviewRequest),
    writeAgentCleanup: (agent, revisionToken, approveManagedOverwrite) =>
      request(C.agentCleanupWrite, {
        agent,
        revision_token: revisionToken,
        approve_managed_overwrite: approveManagedOverwrite,
      } satisfies AgentCleanupWriteRequest),
    keepAgentFilesAsTheyAre: () => call(C.agentRecoveryKeep),
    destroyAgentModelFlow: (flowId) => call(C.agentFlowDestroy, { flowId }),
    importAgentModelConfig: (content, agents, flowId) =>
      call(C.agentModelConfigImport, { content, agents, flowId }),
    exportAgentModelConfig: (modelConfig, agents, flowId) =>
      call(C.agentModelConfigExport, { modelConfig, agents, flowId }),
    saveAgentModelConfig: (content) => call(C.agentModelConfigSave, { content }),
    openAgentModelConfig: () => call(C.agentModelConfigOpen),

    getCredential: () => call(C.credentialGet),
    saveCredential: (apiKey) => call(C.credentialSave, { apiKey }),
    deleteCredential: () => call(C.credentialDelete),
    getAPIKeyUsage: (period) => request(C.apikeyUsage, { period }),
    getAutostart: () => call(C.autostartGet),
    setAutostart: (enabled) => call(C.autostartSet, { enabled }),
    setNativeLanguage: (language) => call(C.nativeLanguageSet, { language }),
    getDesktopPaths: () => call(C.desktopPaths),
    prepareForUninstall: () => call(C.prepareForUninstall),
    setWindowVisibility: (visible) => call(C.windowVisibility, { visible }),
    setAgentDraftDirty: (dirty) => request(C.setAgentDraftDirty, { dirty }),
    resolveAppQuit: (confirmed) => request(C.resolveAppQuit, { confirmed }),
    checkForUpdate: () => call(C.updateCheck),
    installUpdate: (version) => call(C.updateInstall, { version }),

    getWorkbenchReadiness: () => call(C.workbenchReadiness),
    refreshWorkbenchCatalogs: () => call(C.workbenchRefreshCatalogs),
    listWorkbench: () => call(C.workbenchList),
    createWorkbenchConversation: () => call(C.workbenchCreate),
    selectWorkbenchConversation: (conversationId) =>
      request(C.workbenchSelect, { conversation_id: conversationId }),
    deleteWorkbenchConversation: (conversationId) =>
      request(C.workbenchDelete, { conversation_id: conversationId }),
    setWorkbenchOptions: (conversationId, options) => {
      // An option left out keeps its current value on the native side.
      const fields: Record<string, unknown> = { conversation_id: conversationId };
      if (options.chatModel !== undefined) fields.chat_model = options.chatModel;
      if (options.imageModel !== undefined) fields.image_model = options.imageModel;
      if (options.size !== undefined) fields.size = options.size;
      return request(C.workbenchSetOptions, fields);
    },
    pickWorkbenchReference: () => call(C.workbenchPickReference),
    // A file's bytes stay its Uint8Array: the bridge carries them as they are, after the call's
    // text (Array.from of a 20 MiB file alone takes seconds).
    importWorkbenchBytes: (bytes) =>
      request(C.workbenchImportBytes, { bytes: bytes instanceof Uint8Array ? bytes : Array.from(bytes) }),
    quoteWorkbenchAsset: (assetId) => request(C.workbenchQuoteAsset, { asset_id: assetId }),
    sendWorkbench: (conversationId, text, forceImage, referenceAssetId) =>
      request(C.workbenchSend, {
        conversation_id: conversationId,
        text,
        force_image: forceImage,
        reference_asset_id: referenceAssetId ?? null,
      }),
    regenerateWorkbench: (conversationId, jobId, referenceAssetId) =>
      request(C.workbenchRegenerate, {
        conversation_id: conversationId,
        job_id: jobId,
        reference_asset_id: referenceAssetId ?? null,
      }),
    cancelWorkbench: () => call(C.workbenchCancel),
    saveWorkbenchAsset: (assetId) => request(C.workbenchSaveAsset, { asset_id: assetId }),
    rebuildWorkbench: () => call(C.workbenchRebuild),

    subscribePollSnapshots: subscribe<PollSnapshot>(EVENT_NAMES.pollSnapshot),
    subscribeMainWindowFocused: subscribeSignal(EVENT_NAMES.mainWindowFocused),
    subscribeAgentDraftQuitRequested: subscribeSignal(EVENT_NAMES.agentDraftQuitRequested),
    subscribeUpdateProgress: subscribe<UpdateProgress>(EVENT_NAMES.updateDownloadProgress),
    subscribeWorkbenchChatDelta: subscribe<WorkbenchChatDelta>(EVENT_NAMES.workbenchChatDelta),
    subscribeWorkbenchPhase: subscribe<WorkbenchPhaseEvent>(EVENT_NAMES.workbenchPhase),
    subscribeWorkbenchImageStatus: subscribe<WorkbenchImageStatus>(EVENT_NAMES.workbenchImageStatus),
    subscribeWorkbenchOperationDone: subscribe<WorkbenchOperationDone>(EVENT_NAMES.workbenchOperationDone),
  };
}
