import { FakeBridge } from '@/testing/fakeBridge';
import { COMMAND_NAMES, EVENT_NAMES, type CommandKey } from './commands';
import type { DesktopApi } from './desktopApi';
import type { ModelConfig } from './types';

const config: ModelConfig = { version: 1, codex: { model: 'm1' } };

// Every command with the call that reaches it and the arguments it must send.
const SHAPES: ReadonlyArray<[CommandKey, (api: DesktopApi) => Promise<unknown>, Record<string, unknown>]> = [
  ['identityStatus', (api) => api.getIdentityStatus(), {}],
  ['identityConnect', (api) => api.connectIdentity(), {}],
  ['identityRenew', (api) => api.renewIdentity(), {}],
  ['identityDisconnect', (api) => api.disconnectIdentity(), {}],
  ['routerStatus', (api) => api.getRouterStatus(), {}],
  ['routerListenConfig', (api) => api.getListenConfig(), {}],
  ['routerSetListenOverride', (api) => api.setListenOverride(20000), { port: 20000 }],
  ['routerClearListenOverride', (api) => api.clearListenOverride(), {}],
  ['routerStart', (api) => api.startRouter(), { owner: 'desktop' }],
  ['routerStop', (api) => api.stopRouter(), {}],
  ['routerInspectOccupant', (api) => api.inspectRouterOccupant(), {}],
  [
    'routerForceTerminateOccupant',
    (api) => api.forceTerminateRouterOccupant('tok'),
    { request: { confirmation_token: 'tok' } },
  ],
  ['routerCancelReleaseObservation', (api) => api.cancelRouterReleaseObservation(), {}],
  ['routerHealth', (api) => api.retryRouterHealth(), {}],
  ['pollSnapshot', (api) => api.getPollSnapshot(), {}],
  ['routerLogs', (api) => api.getRouterLogs(50), { limit: 50 }],
  ['appLogs', (api) => api.getAppLogs(20), { limit: 20 }],
  ['componentVersions', (api) => api.getComponentVersions(), {}],
  ['diagnosticsCollect', (api) => api.collectDiagnostics(), {}],
  ['diagnosticsSnapshot', (api) => api.getDiagnosticSnapshot(), {}],
  ['exportSupportBundle', (api) => api.exportSupportBundle(), {}],
  ['openGithubReleases', (api) => api.openGithubReleases(), {}],
  ['openLogLocation', (api) => api.openLogLocation(), {}],
  ['clipboardWriteText', (api) => api.writeClipboardText('a\nb'), { text: 'a\nb' }],
  ['agentDetect', (api) => api.detectAgents(), {}],
  ['agentModels', (api) => api.discoverModels(['claude', 'codex']), { request: { agents: ['claude', 'codex'] } }],
  [
    'agentRender',
    (api) => api.renderAgentConfig(['codex'], 'flow-1', 'cat-1', config),
    { request: { agents: ['codex'], flow_id: 'flow-1', catalog_token: 'cat-1', model_config: config } },
  ],
  [
    'agentPreview',
    (api) => api.previewAgents(['codex'], 'flow-1', 'cat-1', config, { codex: 'rebuild' }),
    {
      request: {
        agents: ['codex'],
        flow_id: 'flow-1',
        catalog_token: 'cat-1',
        model_config: config,
        modes: { codex: 'rebuild' },
      },
    },
  ],
  [
    'agentWrite',
    (api) => api.writeAgents(['codex'], 'flow-1', 'cat-1', config, 'rev-1', true, false, ['codex']),
    {
      request: {
        agents: ['codex'],
        flow_id: 'flow-1',
        catalog_token: 'cat-1',
        model_config: config,
        revision_token: 'rev-1',
        approve_managed_overwrite: true,
        approve_codex_auth_change: false,
        approve_rebuild: ['codex'],
      },
    },
  ],
  ['agentCleanupPreview', (api) => api.previewAgentCleanup('opencode'), { request: { agent: 'opencode' } }],
  [
    'agentCleanupWrite',
    (api) => api.writeAgentCleanup('opencode', 'rev-2', false),
    { request: { agent: 'opencode', revision_token: 'rev-2', approve_managed_overwrite: false } },
  ],
  ['agentRecoveryKeep', (api) => api.keepAgentFilesAsTheyAre(), {}],
  ['agentFlowDestroy', (api) => api.destroyAgentModelFlow('flow-1'), { flowId: 'flow-1' }],
  [
    'agentModelConfigImport',
    (api) => api.importAgentModelConfig('{}', ['claude'], 'flow-1'),
    { content: '{}', agents: ['claude'], flowId: 'flow-1' },
  ],
  [
    'agentModelConfigExport',
    (api) => api.exportAgentModelConfig(config, ['claude'], 'flow-1'),
    { modelConfig: config, agents: ['claude'], flowId: 'flow-1' },
  ],
  ['agentModelConfigSave', (api) => api.saveAgentModelConfig('{"version":1}'), { content: '{"version":1}' }],
  ['agentModelConfigOpen', (api) => api.openAgentModelConfig(), {}],
  ['credentialGet', (api) => api.getCredential(), {}],
  ['credentialSave', (api) => api.saveCredential('sk-x'), { apiKey: 'sk-x' }],
  ['credentialDelete', (api) => api.deleteCredential(), {}],
  ['apikeyUsage', (api) => api.getAPIKeyUsage('7d'), { request: { period: '7d' } }],
  ['autostartGet', (api) => api.getAutostart(), {}],
  ['autostartSet', (api) => api.setAutostart(true), { enabled: true }],
  ['nativeLanguageSet', (api) => api.setNativeLanguage('en'), { language: 'en' }],
  ['desktopPaths', (api) => api.getDesktopPaths(), {}],
  ['prepareForUninstall', (api) => api.prepareForUninstall(), {}],
  ['windowVisibility', (api) => api.setWindowVisibility(false), { visible: false }],
  ['setAgentDraftDirty', (api) => api.setAgentDraftDirty(true), { request: { dirty: true } }],
  ['resolveAppQuit', (api) => api.resolveAppQuit(false), { request: { confirmed: false } }],
  ['updateCheck', (api) => api.checkForUpdate(), {}],
  ['updateInstall', (api) => api.installUpdate('0.7.0'), { version: '0.7.0' }],
  ['workbenchReadiness', (api) => api.getWorkbenchReadiness(), {}],
  ['workbenchRefreshCatalogs', (api) => api.refreshWorkbenchCatalogs(), {}],
  ['workbenchList', (api) => api.listWorkbench(), {}],
  ['workbenchCreate', (api) => api.createWorkbenchConversation(), {}],
  ['workbenchSelect', (api) => api.selectWorkbenchConversation('c_1'), { request: { conversation_id: 'c_1' } }],
  ['workbenchDelete', (api) => api.deleteWorkbenchConversation('c_1'), { request: { conversation_id: 'c_1' } }],
  [
    'workbenchSetOptions',
    (api) => api.setWorkbenchOptions('c_1', { imageModel: 'img-1' }),
    { request: { conversation_id: 'c_1', image_model: 'img-1' } },
  ],
  ['workbenchPickReference', (api) => api.pickWorkbenchReference(), {}],
  [
    'workbenchImportBytes',
    (api) => api.importWorkbenchBytes(new Uint8Array([0, 127, 255])),
    // The file's own array; the window's bridge writes it as the numbers [0,127,255].
    { request: { bytes: new Uint8Array([0, 127, 255]) } },
  ],
  ['workbenchQuoteAsset', (api) => api.quoteWorkbenchAsset('ab12'), { request: { asset_id: 'ab12' } }],
  [
    'workbenchSend',
    (api) => api.sendWorkbench('c_1', 'draw a cat', false),
    { request: { conversation_id: 'c_1', text: 'draw a cat', force_image: false, reference_asset_id: null } },
  ],
  [
    'workbenchRegenerate',
    (api) => api.regenerateWorkbench('c_1', 'j_1', 'ab12'),
    { request: { conversation_id: 'c_1', job_id: 'j_1', reference_asset_id: 'ab12' } },
  ],
  ['workbenchCancel', (api) => api.cancelWorkbench(), {}],
  ['workbenchSaveAsset', (api) => api.saveWorkbenchAsset('ab12'), { request: { asset_id: 'ab12' } }],
  ['workbenchRebuild', (api) => api.rebuildWorkbench(), {}],
];

describe('COMMAND_NAMES', () => {
  it('names 66 distinct snake_case commands', () => {
    const names = Object.values(COMMAND_NAMES);
    expect(names).toHaveLength(66);
    expect(new Set(names).size).toBe(66);
    expect(names.every((name) => /^[a-z]+(_[a-z]+)*$/.test(name))).toBe(true);
  });

  it('are each covered by the argument table below', () => {
    expect(SHAPES.map(([key]) => key).sort()).toEqual(Object.keys(COMMAND_NAMES).sort());
  });
});

describe('createDesktopApi argument shapes', () => {
  it.each(SHAPES)('%s', async (key, call, args) => {
    const bridge = new FakeBridge();
    await call(bridge.api());
    expect(bridge.calls).toEqual([{ command: COMMAND_NAMES[key], args }]);
  });

  it('sends a given reference and every workbench option', async () => {
    const bridge = new FakeBridge();
    const api = bridge.api();
    await api.sendWorkbench('c_1', '', true, 'ab12');
    await api.setWorkbenchOptions('c_1', { chatModel: 'chat', imageModel: 'img', size: '1024x1024' });
    expect(bridge.calls.map((call) => call.args)).toEqual([
      { request: { conversation_id: 'c_1', text: '', force_image: true, reference_asset_id: 'ab12' } },
      { request: { conversation_id: 'c_1', chat_model: 'chat', image_model: 'img', size: '1024x1024' } },
    ]);
  });

  it('hands a plain answer and a rejection back unchanged', async () => {
    const status = { phase: 'connected', error_code: null };
    const failure = { code: 'IDENTITY_BUSY', message: 'certificate operation could not complete' };
    const bridge = new FakeBridge()
      .answer('identity_status', () => status)
      .answer('identity_connect', () => {
        throw failure;
      });
    const api = bridge.api();
    await expect(api.getIdentityStatus()).resolves.toBe(status);
    await expect(api.connectIdentity()).rejects.toBe(failure);
  });
});

describe('reshaping methods', () => {
  it.each<[number | undefined, number]>([
    [undefined, 200],
    [0, 1],
    [500, 200],
    [37, 37],
  ])('getRouterLogs(%s) sends limit %d', async (limit, sent) => {
    const bridge = new FakeBridge();
    await bridge.api().getRouterLogs(limit);
    expect(bridge.calls[0]?.args).toEqual({ limit: sent });
  });

  it('getRouterLogs keeps the newest lines and redacts them as one text', async () => {
    const lines = [
      'old',
      'kept 1',
      '-----BEGIN PRIVATE KEY-----',
      'abc',
      '-----END PRIVATE KEY-----',
      'auth Bearer tok123',
    ];
    const bridge = new FakeBridge().answer('router_logs', () => ({ lines }));
    const out = await bridge.api().getRouterLogs(5);
    expect(out).toEqual({ lines: ['kept 1', '[REDACTED PEM]', 'auth Bearer [REDACTED]'] });
  });

  it('getRouterLogs answers no lines for an answer without lines', async () => {
    const bridge = new FakeBridge().answer('router_logs', () => ({}));
    await expect(bridge.api().getRouterLogs()).resolves.toEqual({ lines: [] });
  });

  it('getAppLogs keeps the first n records and only the known fields', async () => {
    const records = [
      { ts: 't1', level: 'info', event: 'app.ready', component: 'app', outcome: 'success', secret: 'x', duration_ms: 4 },
      { ts: 't2', level: 'error', event: 'command.failed', code: 'OPEN_FAILED', detail: { a: '1' }, stage: 's' },
      { ts: 't3', level: 'info' },
    ];
    const bridge = new FakeBridge().answer('app_logs', () => ({ records, extra: true }));
    await expect(bridge.api().getAppLogs(2)).resolves.toEqual({
      records: [
        { ts: 't1', level: 'info', event: 'app.ready', component: 'app', outcome: 'success', duration_ms: 4 },
        { ts: 't2', level: 'error', event: 'command.failed', code: 'OPEN_FAILED', detail: { a: '1' }, stage: 's' },
      ],
    });
  });

  it('getAppLogs answers an empty list for an answer without records', async () => {
    const bridge = new FakeBridge().answer('app_logs', () => ({}));
    await expect(bridge.api().getAppLogs()).resolves.toEqual({ records: [] });
  });

  it('collectDiagnostics keeps only the redacted summary', async () => {
    const bridge = new FakeBridge().answer('diagnostics_collect', () => ({
      summary: 'api_key=abc manager ok',
      router_state: { a: 1 },
      manager_failure: null,
    }));
    await expect(bridge.api().collectDiagnostics()).resolves.toEqual({ summary: 'api_key=[REDACTED] manager ok' });
  });

  it('getDiagnosticSnapshot keeps every field and redacts the summary', async () => {
    const bridge = new FakeBridge().answer('diagnostics_snapshot', () => ({
      stage: 'start',
      summary: 'stage=start\nauthorization=Basic xyz',
    }));
    await expect(bridge.api().getDiagnosticSnapshot()).resolves.toEqual({
      stage: 'start',
      summary: 'stage=start\nauthorization=[REDACTED] [REDACTED]',
    });
  });

  it('reshaping methods reject as the command did', async () => {
    const bridge = new FakeBridge().answer('router_logs', () => {
      throw 'plain failure';
    });
    await expect(bridge.api().getRouterLogs()).rejects.toBe('plain failure');
  });
});

describe('subscriptions', () => {
  it('pass the payload on, or nothing for the two window signals', async () => {
    const bridge = new FakeBridge();
    const api = bridge.api();
    const snapshots: unknown[] = [];
    const signals: unknown[][] = [];
    await api.subscribePollSnapshots((snapshot) => snapshots.push(snapshot));
    await api.subscribeAgentDraftQuitRequested((...args: unknown[]) => signals.push(args));
    bridge.emit(EVENT_NAMES.pollSnapshot, { revision: 3 });
    bridge.emit(EVENT_NAMES.agentDraftQuitRequested, { ignored: true });
    expect(snapshots).toEqual([{ revision: 3 }]);
    expect(signals).toEqual([[]]);
  });

  it.each<[keyof DesktopApi, string]>([
    ['subscribePollSnapshots', 'router-poll-snapshot'],
    ['subscribeMainWindowFocused', 'main-window-focused'],
    ['subscribeAgentDraftQuitRequested', 'agent-draft-quit-requested'],
    ['subscribeUpdateProgress', 'update-download-progress'],
    ['subscribeWorkbenchChatDelta', 'workbench-chat-delta'],
    ['subscribeWorkbenchPhase', 'workbench-phase'],
    ['subscribeWorkbenchImageStatus', 'workbench-image-status'],
    ['subscribeWorkbenchOperationDone', 'workbench-operation-done'],
  ])('%s listens to %s until unsubscribed', async (method, event) => {
    const bridge = new FakeBridge();
    const subscribe = bridge.api()[method] as (handler: () => void) => Promise<() => void>;
    const unsubscribe = await subscribe(() => undefined);
    expect(bridge.listenerCount(event)).toBe(1);
    unsubscribe();
    expect(bridge.listenerCount(event)).toBe(0);
  });
});
