import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ModelConfig } from '@/lib/bridge/types';
import { agentEntry, agentsNative, previewFor, settle, type AgentsNative } from '@/testing/agentsNative';
import { AgentConfigFlow, type FlowState } from './agentConfigFlow';

const flows: AgentConfigFlow[] = [];

function open(native: AgentsNative, agent: 'claude' | 'opencode' | 'codex' = 'codex', options = {}) {
  const dirty: boolean[] = [];
  const flow = new AgentConfigFlow(native.bridge.api(), agent, (value) => dirty.push(value), options);
  flows.push(flow);
  flow.start();
  return { flow, dirty, state: () => flow.getState() };
}

function commands(native: AgentsNative): string[] {
  return native.bridge.calls.map((call) => call.command);
}

function destroyed(native: AgentsNative): unknown[] {
  return native.bridge.callsOf('agent_model_flow_destroy').map((call) => call.args.flowId);
}

const edited = (state: FlowState, model: string): ModelConfig => ({ ...(state.config as ModelConfig), codex: { model } });

afterEach(() => {
  for (const flow of flows.splice(0)) flow.close();
  vi.useRealTimers();
});

describe('start', () => {
  it('seeds the draft from the existing configuration with a clean draft state', async () => {
    const native = agentsNative();
    const { flow, state } = open(native);
    await settle();
    expect(state().phase).toEqual({ kind: 'editing', refresh: { kind: 'idle' } });
    expect(state().config).toEqual({ version: 1, codex: { model: 'gpt-a' } });
    expect(state().source).toBe('existing');
    expect(state().target).toEqual({ agent: 'codex', mode: 'merge' });
    expect(flow.activeFlowId).toBe('flow-1');
    expect(flow.operations).toEqual({ edit: true, export: true, preview: true, import: true });
    expect(native.bridge.callsOf('agent_models')[0]?.args).toEqual({ request: { agents: ['codex'] } });
  });

  it('stops at the credential without a saved key and never discovers models', async () => {
    const native = agentsNative();
    native.credentialPresent = false;
    const { state } = open(native);
    await settle();
    expect(state().phase).toEqual({ kind: 'readonly', reason: { kind: 'credential', code: 'CREDENTIAL_NOT_FOUND' } });
    expect(state().detection?.agents).toHaveLength(3);
    expect(commands(native)).not.toContain('agent_models');
  });

  it.each([
    ['a refused detection', 'agent_detect', () => ({ agents: [] }), { kind: 'catalog', code: 'AGENT_DETECT_FAILED' }],
    ['a credential failure without a code', 'get_credential', () => Promise.reject('plain'), { kind: 'credential', code: 'CREDENTIAL_IO_ERROR' }],
    ['a discovery failure', 'agent_models', () => Promise.reject({ code: 'MODEL_AUTH_FAILED' }), { kind: 'catalog', code: 'MODEL_AUTH_FAILED' }],
    ['a flow id of spaces', 'agent_models', () => ({ flow_id: '   ', models: [] }), { kind: 'catalog', code: 'MODEL_RESPONSE_INVALID' }],
  ])('%s ends read-only', async (_name, command, answer, reason) => {
    const native = agentsNative();
    native.bridge.answer(command, answer);
    const { state } = open(native);
    await settle();
    expect(state().phase).toEqual({ kind: 'readonly', reason });
    expect(destroyed(native)).toEqual([]);
  });

  it.each([
    ['an invalid Agent without recovery', { invalid: true }, { kind: 'not-recoverable' }],
    ['a read-only Agent', { writable: false }, { kind: 'not-writable' }],
  ])('%s cannot be edited', async (_name, fields, reason) => {
    const native = agentsNative();
    native.entries.codex = agentEntry('codex', fields);
    const { state } = open(native);
    await settle();
    expect(state().phase).toEqual({ kind: 'readonly', reason });
    expect(commands(native)).not.toContain('agent_models');
  });

  it('destroys a flow id that arrives after the panel closed and changes nothing', async () => {
    const native = agentsNative();
    const hold = native.hold('agent_models');
    const { flow, state } = open(native);
    await settle();
    const before = state();
    flow.close();
    hold.release();
    await settle();
    expect(destroyed(native)).toEqual(['flow-1']);
    expect(state()).toBe(before);
  });
});

describe('refresh', () => {
  it('gives a conflict for unsaved edits and a change on disk; preserve keeps the edits, discard loads the disk', async () => {
    for (const choice of ['preserve', 'discard'] as const) {
      const native = agentsNative();
      const { flow, state, dirty } = open(native);
      await settle();
      flow.setConfig(edited(state(), 'gpt-b'));
      expect(flow.dirty).toBe(true);
      expect(dirty).toEqual([true]);
      native.existing = { version: 1, codex: { model: 'claude-x' } };
      await flow.refresh();
      const phase = state().phase;
      expect(phase.kind === 'editing' && phase.refresh.kind).toBe('conflict');
      expect(flow.operations.preview).toBe(false);
      expect(destroyed(native)).toEqual(['flow-1']);
      flow.resolveConflict(choice);
      expect(state().phase).toEqual({ kind: 'editing', refresh: { kind: 'idle' } });
      expect(state().config?.codex).toEqual({ model: choice === 'preserve' ? 'gpt-b' : 'claude-x' });
      expect(flow.dirty).toBe(choice === 'preserve');
    }
  });

  it('takes the new form when the draft is clean and keeps an unchanged dirty draft', async () => {
    const native = agentsNative();
    const { flow, state } = open(native);
    await settle();
    native.existing = { version: 1, codex: { model: 'gpt-b' } };
    await flow.refresh();
    expect(state().config?.codex).toEqual({ model: 'gpt-b' });
    flow.setConfig(edited(state(), 'claude-x'));
    await flow.refresh();
    expect(state().phase).toEqual({ kind: 'editing', refresh: { kind: 'idle' } });
    expect(state().config?.codex).toEqual({ model: 'claude-x' });
  });

  it('keeps the draft with the failure code when detection fails', async () => {
    const native = agentsNative();
    const { flow, state } = open(native);
    await settle();
    flow.setConfig(edited(state(), 'gpt-b'));
    native.bridge.answer('agent_detect', () => Promise.reject({ code: 'AGENT_OPERATION_BUSY' }));
    await flow.refresh();
    expect(state().phase).toEqual({ kind: 'editing', refresh: { kind: 'failed', code: 'AGENT_OPERATION_BUSY' } });
    expect(state().config?.codex).toEqual({ model: 'gpt-b' });
  });

  it('blocks a dirty draft when the Agent turns invalid but eligible, then discarding reloads in rebuild mode', async () => {
    const native = agentsNative();
    const { flow, state } = open(native);
    await settle();
    flow.setConfig(edited(state(), 'gpt-b'));
    native.entries.codex = agentEntry('codex', { invalid: true, recovery: { eligible: true, reasons: ['syntax_invalid'] } });
    await flow.refresh();
    expect(state().phase).toEqual({ kind: 'blocked-dirty', canExport: true, errorCode: null });
    expect(flow.operations).toEqual({ edit: false, export: true, preview: false, import: false });
    flow.setConfig(edited(state(), 'ignored'));
    expect(state().config?.codex).toEqual({ model: 'gpt-b' });
    flow.discardBlockedDraft();
    await settle();
    expect(state().phase).toEqual({ kind: 'editing', refresh: { kind: 'idle' } });
    expect(state().target).toEqual({ agent: 'codex', mode: 'rebuild' });
    expect(state().config?.codex).toEqual({ model: 'gpt-a' });
    expect(destroyed(native)).toContain('flow-1');
  });

  it('turns read-only when the clean Agent becomes read-only', async () => {
    const native = agentsNative();
    const { flow, state } = open(native);
    await settle();
    native.entries.codex = agentEntry('codex', { writable: false });
    await flow.refresh();
    expect(state().phase).toEqual({ kind: 'readonly', reason: { kind: 'not-writable' } });
    expect(state().config).toBeNull();
    expect(destroyed(native)).toEqual(['flow-1']);
  });

  it('runs one focus refresh in 15 seconds while the refresh control always runs', async () => {
    const native = agentsNative();
    let now = 1_000_000;
    open(native, 'codex', { now: () => now });
    await settle();
    const detections = () => native.bridge.callsOf('agent_detect').length;
    expect(detections()).toBe(1);
    native.bridge.emit('main-window-focused');
    await settle();
    now += 14_000;
    native.bridge.emit('main-window-focused');
    await settle();
    expect(detections()).toBe(2);
    await flows[0]?.refresh();
    expect(detections()).toBe(3);
    now += 15_000;
    native.bridge.emit('main-window-focused');
    await settle();
    expect(detections()).toBe(4);
  });

  it('joins a running refresh instead of starting another', async () => {
    const native = agentsNative();
    const { flow } = open(native);
    await settle();
    const hold = native.hold('agent_detect');
    const first = flow.refresh();
    const second = flow.refresh();
    expect(second).toBe(first);
    hold.release();
    await first;
    expect(native.bridge.callsOf('agent_detect')).toHaveLength(2);
  });
});

describe('preview and write', () => {
  async function previewing(native: AgentsNative, preview = previewFor('codex', { version: 1, codex: { model: 'gpt-a' } })) {
    native.bridge.answer('agent_preview', () => preview);
    const opened = open(native);
    await settle();
    await opened.flow.generatePreview();
    return opened;
  }

  it('sends the draft with the flow and catalog and shows an accepted preview', async () => {
    const native = agentsNative();
    const { state } = await previewing(native);
    expect(state().phase).toEqual({ kind: 'previewing' });
    expect(native.bridge.callsOf('agent_preview')[0]?.args).toEqual({
      request: {
        agents: ['codex'],
        flow_id: 'flow-1',
        catalog_token: 'catalog-token',
        model_config: { version: 1, codex: { model: 'gpt-a' } },
        modes: { codex: 'merge' },
      },
    });
  });

  it('refuses a preview with a second Agent fragment and keeps the draft', async () => {
    const native = agentsNative();
    const preview = previewFor('codex', { version: 1, codex: { model: 'other' } }, { fragments: [{ agent: 'claude' }] });
    const { state } = await previewing(native, preview);
    expect(state().issue).toEqual({ kind: 'operation', code: 'MODEL_RESPONSE_INVALID' });
    expect(state().phase).toEqual({ kind: 'editing', refresh: { kind: 'idle' } });
    expect(state().config?.codex).toEqual({ model: 'gpt-a' });
  });

  it('writes nothing for a draft with a problem', async () => {
    const native = agentsNative();
    const { flow, state } = open(native);
    await settle();
    flow.setConfig(edited(state(), ''));
    await flow.generatePreview();
    expect(state().draftState.error).toBe('/codex/model: required');
    expect(commands(native)).not.toContain('agent_preview');
  });

  it('refuses approvals that differ from what the preview calls for', async () => {
    const native = agentsNative();
    const preview = previewFor('codex', { version: 1, codex: { model: 'gpt-a' } }, {
      drifted_agents: ['codex'],
      requires_codex_auth_approval: true,
    });
    const { flow, state } = await previewing(native, preview);
    await flow.write({ managedOverwrite: true, codexAuthChange: false, rebuild: [] });
    expect(state().issue).toEqual({ kind: 'operation', code: 'APPROVAL_MISMATCH' });
    expect(commands(native)).not.toContain('agent_write');
  });

  it('writes, reloads and keeps the result; the retired flow id is not destroyed', async () => {
    const native = agentsNative();
    const { flow, state } = await previewing(native);
    native.bridge.answer('agent_write', () => ({
      transaction_id: 'tx-1',
      agents: [{ agent: 'codex', success: true, changed: ['/c'], backups: ['/c.bak'] }],
    }));
    await flow.write({ managedOverwrite: false, codexAuthChange: false, rebuild: [] });
    await settle();
    expect(native.bridge.callsOf('agent_write')[0]?.args).toEqual({
      request: {
        agents: ['codex'],
        flow_id: 'flow-1',
        catalog_token: 'catalog-token',
        model_config: { version: 1, codex: { model: 'gpt-a' } },
        revision_token: 'rev-1',
        approve_managed_overwrite: false,
        approve_codex_auth_change: false,
        approve_rebuild: [],
      },
    });
    expect(state().phase).toEqual({ kind: 'editing', refresh: { kind: 'idle' } });
    expect(state().issue).toEqual({ kind: 'success' });
    expect(state().result?.transaction_id).toBe('tx-1');
    expect(flow.activeFlowId).toBe('flow-2');
    expect(destroyed(native)).toEqual([]);
    flow.dismissResult();
    expect(state().result).toBeNull();
    expect(state().issue).toBeNull();
  });

  it('keeps a failed entry as the result with its code through the reload', async () => {
    const native = agentsNative();
    const { flow, state } = await previewing(native);
    native.bridge.answer('agent_write', () => ({
      transaction_id: 'tx-2',
      agents: [{ agent: 'codex', success: false, error_code: 'BACKUP_FAILED' }],
    }));
    await flow.write({ managedOverwrite: false, codexAuthChange: false, rebuild: [] });
    expect(state().phase).toEqual({ kind: 'editing', refresh: { kind: 'idle' } });
    expect(state().issue).toEqual({ kind: 'operation', code: 'BACKUP_FAILED' });
    expect(state().result?.agents[0]?.success).toBe(false);
  });

  it('reloads after a refused write answer and reports a failed reload', async () => {
    const native = agentsNative();
    const { flow, state } = await previewing(native);
    native.bridge.answer('agent_write', () => ({ agents: [{ agent: 'codex', success: 'yes' }] }));
    native.credentialPresent = false;
    await flow.write({ managedOverwrite: false, codexAuthChange: false, rebuild: [] });
    expect(state().issue).toEqual({ kind: 'operation', code: 'INVALID_RESPONSE' });
    expect(state().phase).toEqual({ kind: 'reload-failed', code: 'CREDENTIAL_NOT_FOUND' });
    native.credentialPresent = true;
    await flow.refresh();
    expect(state().phase).toEqual({ kind: 'editing', refresh: { kind: 'idle' } });
  });

  it('keeps the flow id on PREVIEW_STALE and drops it on MODEL_FLOW_EXPIRED before discovering again', async () => {
    for (const [code, destroyedFirst] of [
      ['PREVIEW_STALE', false],
      ['MODEL_FLOW_EXPIRED', true],
    ] as const) {
      const native = agentsNative();
      const { flow, state } = await previewing(native);
      native.bridge.answer('agent_write', () => Promise.reject({ code, message: 'x' }));
      await flow.write({ managedOverwrite: false, codexAuthChange: false, rebuild: [] });
      await settle();
      const order = native.bridge.calls
        .map((call) => (call.command === 'agent_model_flow_destroy' ? `destroy:${String(call.args.flowId)}` : call.command))
        .filter((name) => name === 'agent_models' || name.startsWith('destroy'));
      expect(order).toEqual(
        destroyedFirst ? ['agent_models', 'destroy:flow-1', 'agent_models'] : ['agent_models', 'agent_models', 'destroy:flow-1'],
      );
      expect(state().issue).toEqual({ kind: 'operation', code });
      expect(flow.activeFlowId).toBe('flow-2');
    }
  });
});

describe('import and export', () => {
  const chosen = (name: string, content = '{}') => () => ({ name, content });
  const failedImport = (code: string) => ({ kind: 'operation', code, from: 'import' });

  it.each([
    ['a file that is not JSON', chosen('config.txt'), failedImport('IMPORT_INVALID')],
    ['an answer without the text', () => ({ name: 'a.json' }), failedImport('IMPORT_FAILED')],
    ['a dialog that could not open', () => Promise.reject({ code: 'OPEN_FAILED' }), failedImport('OPEN_FAILED')],
    ['a chosen place that is no file', () => Promise.reject({ code: 'INVALID_PATH' }), failedImport('INVALID_PATH')],
    ['a file past the limit', () => Promise.reject({ code: 'MODEL_CONFIG_INVALID' }), failedImport('MODEL_CONFIG_INVALID')],
    ['a refusal without a code', () => Promise.reject('plain'), failedImport('IMPORT_FAILED')],
  ])('imports nothing from %s', async (_name, answer, issue) => {
    const native = agentsNative();
    native.bridge.answer('agent_model_config_open', answer);
    const { flow, state } = open(native);
    await settle();
    await expect(flow.importConfig()).resolves.toBe(false);
    expect(state().issue).toEqual(issue);
    expect(commands(native)).not.toContain('agent_model_config_import');
    expect(state().config?.codex).toEqual({ model: 'gpt-a' });
  });

  it('sends the text of a chosen .JSON file and takes a one-Agent answer as an imported dirty draft', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_model_config_open', chosen('MINE.JSON', '{"a":1}   '));
    native.bridge.answer('agent_model_config_import', () => ({ version: 1, codex: { model: 'gpt-b' } }));
    const { flow, state } = open(native);
    await settle();
    await expect(flow.importConfig()).resolves.toBe(true);
    expect(native.bridge.callsOf('agent_model_config_open').map((call) => call.args)).toEqual([{}]);
    expect(native.bridge.callsOf('agent_model_config_import')[0]?.args).toEqual({
      content: '{"a":1}   ',
      agents: ['codex'],
      flowId: 'flow-1',
    });
    expect(state().source).toBe('imported');
    expect(state().config?.codex).toEqual({ model: 'gpt-b' });
    expect(state().issue).toEqual({ kind: 'imported', file: 'MINE.JSON' });
    expect(flow.dirty).toBe(true);
  });

  it('changes nothing for a dismissed dialog, and forgets what the last transfer said once a file is chosen', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_model_config_export', () => '{"codex":{"model":"gpt-a"},"version":1}');
    native.bridge.answer('agent_model_config_save', () => '/home/u/a.json');
    native.bridge.answer('agent_model_config_open', () => Promise.reject({ code: 'DIALOG_CANCELLED', message: 'import cancelled' }));
    const { flow, state } = open(native);
    await settle();
    await flow.exportConfig();
    const before = state();
    await expect(flow.importConfig()).resolves.toBe(false);
    expect(state()).toEqual(before);
    expect(state().issue).toEqual({ kind: 'exported', path: '/home/u/a.json' });
    expect(flow.dirty).toBe(false);

    let answerImport: (value: unknown) => void = () => {};
    native.bridge.answer('agent_model_config_open', chosen('a.json'));
    native.bridge.answer('agent_model_config_import', () => new Promise((resolve) => (answerImport = resolve)));
    const importing = flow.importConfig();
    await settle();
    expect(state().issue).toBeNull();
    answerImport({ version: 1, codex: { model: 'gpt-b' } });
    await importing;
    expect(commands(native).filter((name) => name === 'agent_model_config_open')).toHaveLength(2);
  });

  it.each([
    [
      'a refused configuration',
      chosen('a.json'),
      {
        code: 'MODEL_CONFIG_INVALID',
        message: 'Agent model configuration is invalid',
        details: { path: '/codex/model', rule: 'catalog_model' },
        params: { model: 'gpt-old', other: 7 },
      },
      { code: 'MODEL_CONFIG_INVALID', rule: { path: '/codex/model', rule: 'catalog_model', params: { model: 'gpt-old' } } },
    ],
    [
      'a configuration refused by a rule the page does not know',
      chosen('a.json'),
      { code: 'MODEL_CONFIG_INVALID', message: 'Agent model configuration is invalid', details: { path: '/codex/model', rule: 'catalog' } },
      { code: 'MODEL_CONFIG_INVALID', message: 'Agent model configuration is invalid (/codex/model: catalog)' },
    ],
    [
      'a chosen file that could not be read',
      () =>
        Promise.reject({
          code: 'OPEN_FAILED',
          message: 'cannot read the chosen file',
          details: { path: '/home/u/a.json', rule: 'file_no_permission' },
        }),
      null,
      { code: 'OPEN_FAILED', file: { path: '/home/u/a.json', rule: 'file_no_permission' } },
    ],
    [
      'a chosen file that could not be read, without its reason',
      () => Promise.reject({ code: 'OPEN_FAILED', message: 'cannot read the chosen file' }),
      null,
      { code: 'OPEN_FAILED', message: 'cannot read the chosen file' },
    ],
  ])('keeps the reason the native side gives for %s', async (_name, opened, refusal, said) => {
    const native = agentsNative();
    native.bridge.answer('agent_model_config_open', opened);
    native.bridge.answer('agent_model_config_import', () => Promise.reject(refusal));
    const { flow, state } = open(native);
    await settle();
    await expect(flow.importConfig()).resolves.toBe(false);
    expect(state().issue).toEqual({ kind: 'operation', from: 'import', ...said });
    expect(state().config?.codex).toEqual({ model: 'gpt-a' });
  });

  it('refuses an import answer holding a second Agent section', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_model_config_open', chosen('a.json'));
    native.bridge.answer('agent_model_config_import', () => ({ version: 1, codex: { model: 'b' }, claude: {} }));
    const { flow, state } = open(native);
    await settle();
    await expect(flow.importConfig()).resolves.toBe(false);
    expect(state().issue).toEqual(failedImport('IMPORT_INVALID'));
    expect(state().config?.codex).toEqual({ model: 'gpt-a' });
  });

  it('restarts with a new flow after MODEL_FLOW_EXPIRED on import', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_model_config_open', chosen('a.json'));
    native.bridge.answer('agent_model_config_import', () => Promise.reject({ code: 'MODEL_FLOW_EXPIRED' }));
    const { flow, state } = open(native);
    await settle();
    await flow.importConfig();
    await settle();
    expect(state().issue).toEqual({ kind: 'operation', code: 'MODEL_FLOW_EXPIRED' });
    expect(destroyed(native)).toEqual(['flow-1']);
    expect(flow.activeFlowId).toBe('flow-2');
  });

  const failedExport = (code: string) => ({ kind: 'operation', code, from: 'export' });
  it.each([
    ['a save', () => '/home/u/文档/model config.json', { kind: 'exported', path: '/home/u/文档/model config.json' }],
    ['a save answered without its path', () => null, failedExport('EXPORT_FAILED')],
    ['a save answered with an empty path', () => '', failedExport('EXPORT_FAILED')],
    ['a save answered with a record', () => ({ path: '/home/u/a.json' }), failedExport('EXPORT_FAILED')],
    ['a dismissed dialog', () => Promise.reject({ code: 'DIALOG_CANCELLED', message: 'export cancelled' }), null],
    ['a failed write', () => Promise.reject({ code: 'EXPORT_FAILED' }), failedExport('EXPORT_FAILED')],
    [
      'a failed write with its message',
      () => Promise.reject({ code: 'EXPORT_FAILED', message: 'cannot write the exported file' }),
      { ...failedExport('EXPORT_FAILED'), message: 'cannot write the exported file' },
    ],
    [
      'a failed write with its reason',
      () =>
        Promise.reject({
          code: 'EXPORT_FAILED',
          message: 'cannot write the exported file',
          details: { path: '/mnt/ro/a.json', rule: 'file_read_only' },
        }),
      { ...failedExport('EXPORT_FAILED'), file: { path: '/mnt/ro/a.json', rule: 'file_read_only' } },
    ],
    ['a refused destination', () => Promise.reject({ code: 'INVALID_PATH' }), failedExport('INVALID_PATH')],
    ['a refusal without a code', () => Promise.reject('plain'), failedExport('EXPORT_FAILED')],
  ])('hands the exported text to the native save; %s', async (_name, saved, issue) => {
    const native = agentsNative();
    native.bridge.answer('agent_model_config_export', () => '{"codex":{"model":"gpt-a"},"version":1}');
    native.bridge.answer('agent_model_config_save', saved);
    const { flow, state } = open(native);
    await settle();
    await flow.exportConfig();
    expect(native.bridge.callsOf('agent_model_config_save').map((call) => call.args)).toEqual([
      { content: '{"codex":{"model":"gpt-a"},"version":1}' },
    ]);
    expect(state().issue).toEqual(issue);
    expect(state().phase).toEqual({ kind: 'editing', refresh: { kind: 'idle' } });
    expect(flow.activeFlowId).toBe('flow-1');
  });

  it('forgets what an export said when the next export starts or the draft changes', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_model_config_export', () => '{"codex":{"model":"gpt-a"},"version":1}');
    native.bridge.answer('agent_model_config_save', () => Promise.reject({ code: 'EXPORT_FAILED' }));
    const { flow, state } = open(native);
    await settle();
    await flow.exportConfig();
    expect(state().issue).toEqual(failedExport('EXPORT_FAILED'));
    native.bridge.answer('agent_model_config_save', () => Promise.reject({ code: 'DIALOG_CANCELLED' }));
    await flow.exportConfig();
    expect(state().issue).toBeNull();

    native.bridge.answer('agent_model_config_save', () => '/home/u/a.json');
    await flow.exportConfig();
    expect(state().issue).toEqual({ kind: 'exported', path: '/home/u/a.json' });
    flow.setConfig({ version: 1, codex: { model: 'gpt-b' } });
    expect(state().issue).toBeNull();
  });

  it('saves nothing for an export answer that is no text, or that comes after the panel closed', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_model_config_export', () => ({ version: 1 }));
    native.bridge.answer('agent_model_config_save', () => null);
    const first = open(native);
    await settle();
    await first.flow.exportConfig();
    expect(first.state().issue).toEqual(failedExport('EXPORT_FAILED'));

    let answerExport: (value: unknown) => void = () => {};
    native.bridge.answer('agent_model_config_export', () => new Promise((resolve) => (answerExport = resolve)));
    const second = open(native);
    await settle();
    const exporting = second.flow.exportConfig();
    await settle();
    second.flow.close();
    answerExport('{"version":1}');
    await exporting;
    await settle();
    expect(native.bridge.callsOf('agent_model_config_export')).toHaveLength(2);
    expect(native.bridge.callsOf('agent_model_config_save')).toHaveLength(0);
  });

  it('runs one export at a time while its dialog is open', async () => {
    const native = agentsNative();
    native.bridge.answer('agent_model_config_export', () => '{"version":1}');
    let answerDialog: (value: unknown) => void = () => {};
    native.bridge.answer('agent_model_config_save', () => new Promise((resolve) => (answerDialog = resolve)));
    const { flow } = open(native);
    await settle();
    const exporting = flow.exportConfig();
    await settle();
    await flow.exportConfig();
    await flow.refresh();
    expect(native.bridge.callsOf('agent_model_config_save')).toHaveLength(1);
    expect(native.bridge.callsOf('agent_detect')).toHaveLength(1);
    answerDialog(null);
    await exporting;
    await settle();
    expect(native.bridge.callsOf('agent_detect')).toHaveLength(2);
  });

  // The dialog is part of the import: while it is open, a second import waits its turn and
  // a refresh (the window regains its focus when the dialog goes) is deferred.
  it('runs one import at a time from its dialog on, and defers a refresh asked for meanwhile', async () => {
    const native = agentsNative();
    let answerDialog: (value: unknown) => void = () => {};
    native.bridge.answer('agent_model_config_open', () => new Promise((resolve) => (answerDialog = resolve)));
    let finish: (value: unknown) => void = () => {};
    native.bridge.answer('agent_model_config_import', () => new Promise((resolve) => (finish = resolve)));
    const { flow } = open(native);
    await settle();
    const importing = flow.importConfig();
    await settle();
    await expect(flow.importConfig()).resolves.toBe(false);
    await flow.exportConfig();
    await flow.refresh();
    answerDialog({ name: 'a.json', content: '{}' });
    await settle();
    expect(native.bridge.callsOf('agent_model_config_open')).toHaveLength(1);
    expect(native.bridge.callsOf('agent_model_config_export')).toHaveLength(0);
    expect(native.bridge.callsOf('agent_detect')).toHaveLength(1);
    finish({ version: 1, codex: { model: 'gpt-b' } });
    await importing;
    await settle();
    expect(native.bridge.callsOf('agent_detect')).toHaveLength(2);
  });

  it('sends nothing to import when the panel closed while the dialog was open', async () => {
    const native = agentsNative();
    let answerDialog: (value: unknown) => void = () => {};
    native.bridge.answer('agent_model_config_open', () => new Promise((resolve) => (answerDialog = resolve)));
    const { flow, state } = open(native);
    await settle();
    const importing = flow.importConfig();
    await settle();
    flow.close();
    answerDialog({ name: 'a.json', content: '{}' });
    await expect(importing).resolves.toBe(false);
    expect(commands(native)).not.toContain('agent_model_config_import');
    expect(state().issue).toBeNull();
  });
});

describe('model flow destruction', () => {
  it('retries at 25, 50 and 100 ms, then only before the next command', async () => {
    vi.useFakeTimers();
    const native = agentsNative();
    native.bridge.answer('agent_model_flow_destroy', () => Promise.reject({ code: 'INVALID_PARAMS' }));
    native.bridge.answer('agent_preview', () => previewFor('codex', { version: 1, codex: { model: 'gpt-a' } }));
    const { flow } = open(native);
    await settle();
    native.existing = { version: 1, codex: { model: 'gpt-b' } };
    await flow.refresh();
    await settle();
    const attempts = () => destroyed(native).length;
    expect(attempts()).toBe(1);
    await vi.advanceTimersByTimeAsync(24);
    expect(attempts()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(attempts()).toBe(2);
    await vi.advanceTimersByTimeAsync(50);
    expect(attempts()).toBe(3);
    await vi.advanceTimersByTimeAsync(100);
    expect(attempts()).toBe(4);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(attempts()).toBe(4);
    await flow.generatePreview();
    const order = commands(native).slice(-2);
    expect(order).toEqual(['agent_model_flow_destroy', 'agent_preview']);
    expect(destroyed(native).at(-1)).toBe('flow-1');
  });
});
