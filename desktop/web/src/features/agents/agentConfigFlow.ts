import type { DesktopApi, Unsubscribe } from '@/lib/bridge/desktopApi';
import {
  readFailureCode,
  readFailureDetails,
  readFailureMessage,
  readFailureParams,
  readFileFailure,
  readFolderProblem,
  type FileFailure,
  type FolderProblem,
} from '@/lib/bridge/failure';
import type { AgentDetect, AgentId, AgentWriteMode, CredentialStatus, ModelConfig } from '@/lib/bridge/types';
import {
  agentStateOf,
  agentWriteMode,
  checkAgentDetection,
  checkAgentPreview,
  checkPlannedContent,
  checkWriteResult,
  discoveryForm,
  draftIsDirty,
  externalFingerprint,
  hasSingleAgentSection,
  linkedOnly,
  storedDraftProblem,
  type AgentPreview,
  type AgentTarget,
  type AgentWriteResult,
  type Discovery,
  type DraftSource,
  type DraftState,
} from './agentRules';
import { isConfigRule, type ConfigRuleFailure } from './configRuleText';

// The state machine behind one Agent's configuration panel: detect, make sure a
// key is saved, discover the catalog (a model flow on the desktop), edit, preview,
// write, reload, and follow changes on disk while the user edits.

// A failure's code, and the folder or lock file it names when the user has to mend one.
export interface Failure {
  readonly code: string;
  readonly folder?: FolderProblem;
}

export type ReadonlyReason =
  | ({ readonly kind: 'catalog' } & Failure)
  | { readonly kind: 'credential'; readonly code: string }
  | { readonly kind: 'not-recoverable' }
  | { readonly kind: 'not-writable' };

export interface ConflictCandidate {
  readonly detection: AgentDetect;
  readonly discovery: Discovery;
  readonly externalBaseline: string;
}

export type RefreshState =
  | { readonly kind: 'idle' }
  | { readonly kind: 'checking' }
  | ({ readonly kind: 'failed' } & Failure)
  | { readonly kind: 'conflict'; readonly candidate: ConflictCandidate };

export type FlowPhase =
  | { readonly kind: 'loading' }
  | { readonly kind: 'readonly'; readonly reason: ReadonlyReason }
  | { readonly kind: 'editing'; readonly refresh: RefreshState }
  | {
      readonly kind: 'blocked-dirty';
      readonly canExport: boolean;
      readonly errorCode: string | null;
      readonly errorFolder?: FolderProblem;
    }
  | { readonly kind: 'preview-loading' }
  | { readonly kind: 'previewing' }
  | { readonly kind: 'writing' }
  | { readonly kind: 'reloading' }
  | ({ readonly kind: 'reload-failed' } & Failure);

// An import's or export's outcome is marked as that transfer's, for the panel to say it
// beside the Import and Export buttons that were pressed: `imported` names the file the
// draft was read from, `exported` the file the native side wrote, and a transfer's
// failure keeps what names its reason: the chosen file and why it could not be read or
// written, the rule the document broke, else the native message.
export type FlowIssue =
  | {
      readonly kind: 'operation';
      readonly code: string;
      readonly folder?: FolderProblem;
      readonly from?: 'import' | 'export';
      readonly message?: string;
      readonly file?: FileFailure;
      readonly rule?: ConfigRuleFailure;
    }
  | { readonly kind: 'success' }
  | { readonly kind: 'imported'; readonly file: string }
  | { readonly kind: 'exported'; readonly path: string };

export interface FlowState {
  readonly phase: FlowPhase;
  readonly detection: AgentDetect | null;
  readonly credential: CredentialStatus | null;
  readonly discovery: Discovery | null;
  readonly target: AgentTarget | null;
  readonly config: ModelConfig | null;
  readonly source: DraftSource | null;
  readonly formBaseline: ModelConfig | null;
  readonly externalBaseline: string | null;
  readonly draftState: DraftState;
  readonly preview: AgentPreview | null;
  readonly result: AgentWriteResult | null;
  readonly issue: FlowIssue | null;
  // The target is a file kept as a link: its planned content (render's fragments) is shown
  // in place of a write preview, and nothing is ever written.
  readonly view: boolean;
}

export interface FlowOperations {
  readonly edit: boolean;
  readonly export: boolean;
  readonly preview: boolean;
  readonly import: boolean;
}

export interface WriteApprovals {
  readonly managedOverwrite: boolean;
  readonly codexAuthChange: boolean;
  readonly rebuild: readonly AgentId[];
}

// The file the native open dialog chose: its name and its text.
interface ChosenFile {
  readonly name: string;
  readonly content: string;
}

function chosenFileOf(value: unknown): ChosenFile | null {
  if (typeof value !== 'object' || value === null) return null;
  const { name, content } = value as { name?: unknown; content?: unknown };
  return typeof name === 'string' && typeof content === 'string' ? { name, content } : null;
}

export interface FlowOptions {
  readonly now?: () => number;
}

export const CLEAN_DRAFT: DraftState = { error: '', hasLocalDraft: false };
export const BUSY_PHASES: ReadonlySet<FlowPhase['kind']> = new Set(['preview-loading', 'writing', 'reloading']);

export const INITIAL_FLOW_STATE: FlowState = {
  phase: { kind: 'loading' },
  detection: null,
  credential: null,
  discovery: null,
  target: null,
  config: null,
  source: null,
  formBaseline: null,
  externalBaseline: null,
  draftState: CLEAN_DRAFT,
  preview: null,
  result: null,
  issue: null,
  view: false,
};

const IDLE: FlowPhase = { kind: 'editing', refresh: { kind: 'idle' } };
const FOCUS_REFRESH_INTERVAL_MS = 15_000;
const DESTROY_ATTEMPTS = 4;
const RESTARTING_CODES: ReadonlySet<string> = new Set(['PREVIEW_STALE', 'MODEL_FLOW_EXPIRED', 'MODEL_CATALOG_STALE']);
const HELD_BACK_CODES: ReadonlySet<string> = new Set(['MODEL_FLOW_EXPIRED', 'MODEL_CATALOG_STALE']);

interface FlowHandle {
  readonly id: string;
  destroying: boolean;
  attempts: number;
  retryTimer: ReturnType<typeof setTimeout> | null;
}

interface RunningTransfer {
  readonly kind: 'import' | 'export';
  readonly generation: number;
  readonly owner: FlowHandle | null;
}

type Step<T> = { ok: true; value: T } | ({ ok: false } & Failure);

// The failure of a rejected call: its code (the fallback without one) and the folder or
// lock file it names.
function failureOf(reason: unknown, fallback: string): Failure {
  const code = readFailureCode(reason, fallback);
  const folder = readFolderProblem(reason);
  return folder === null ? { code } : { code, folder };
}

// Only a failure's own fields, whatever else the value holding them carries.
function failureFields(failure: Failure): Failure {
  return failure.folder === undefined ? { code: failure.code } : { code: failure.code, folder: failure.folder };
}

// An import's or export's failure with what names its reason: the chosen file and why it
// could not be read or written, the rule the document broke, else the native message.
function transferFailure(from: 'import' | 'export', code: string, reason: unknown): FlowIssue {
  const file = readFileFailure(reason);
  if (file !== null) return { kind: 'operation', code, from, file };
  const details = readFailureDetails(reason);
  if (code === 'MODEL_CONFIG_INVALID' && details !== null && isConfigRule(details.rule)) {
    return { kind: 'operation', code, from, rule: { ...details, params: readFailureParams(reason) } };
  }
  const message = readFailureMessage(reason);
  return { kind: 'operation', code, from, ...(message !== '' && { message }) };
}

// Cleared whenever the target's files are forgotten.
const NO_TARGET = {
  discovery: null,
  target: null,
  config: null,
  source: null,
  formBaseline: null,
  externalBaseline: null,
  preview: null,
  result: null,
  draftState: CLEAN_DRAFT,
  view: false,
} as const;

// How the flow opens an Agent: its write mode, or a linked file's planned content shown
// under the merge mode's draft; mode null when neither.
export function flowTargetOf(entry: ReturnType<typeof agentStateOf>): { mode: AgentWriteMode | null; view: boolean } {
  const mode = agentWriteMode(entry);
  if (mode !== null) return { mode, view: false };
  return linkedOnly(entry) ? { mode: 'merge', view: true } : { mode: null, view: false };
}

// Whether the issue is what an import or an export said (its failure, the file imported,
// or where the export saved the file).
export function isTransferIssue(issue: FlowIssue): boolean {
  return issue.kind === 'imported' || issue.kind === 'exported' || (issue.kind === 'operation' && issue.from !== undefined);
}

export function operationsOf(phase: FlowPhase, hasHandle: boolean): FlowOperations {
  if (phase.kind === 'blocked-dirty') {
    return { edit: false, export: phase.canExport && hasHandle, preview: false, import: false };
  }
  if (phase.kind === 'editing') {
    const settled = phase.refresh.kind === 'idle' || phase.refresh.kind === 'failed';
    return { edit: true, export: hasHandle, preview: settled && hasHandle, import: settled && hasHandle };
  }
  return { edit: false, export: false, preview: false, import: false };
}

export class AgentConfigFlow {
  private state: FlowState = INITIAL_FLOW_STATE;
  private generation = 0;
  private active: FlowHandle | null = null;
  private pending: FlowHandle | null = null;
  private readonly destroyQueue: FlowHandle[] = [];
  private transfer: RunningTransfer | null = null;
  private running: Promise<void> | null = null;
  private refreshRequested = false;
  private lastRefreshAt: number | null = null;
  private reportedDirty = false;
  private focusSubscription: Promise<Unsubscribe> | null = null;
  private readonly listeners = new Set<() => void>();
  private readonly now: () => number;

  constructor(
    private readonly api: DesktopApi,
    readonly agent: AgentId,
    private readonly onDirtyChange: (dirty: boolean) => void = () => {},
    options: FlowOptions = {},
  ) {
    this.now = options.now ?? (() => Date.now());
  }

  // --- what the panel reads -------------------------------------------------

  getState = (): FlowState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  get dirty(): boolean {
    return draftIsDirty(this.state);
  }

  get operations(): FlowOperations {
    return operationsOf(this.state.phase, this.active !== null);
  }

  get activeFlowId(): string | null {
    return this.active?.id ?? null;
  }

  // --- life -----------------------------------------------------------------

  start(): void {
    if (this.focusSubscription === null) {
      this.focusSubscription = this.api.subscribeMainWindowFocused(() => void this.refreshWith(false, false));
    }
    void this.runStart();
  }

  close(): void {
    this.generation += 1;
    this.running = null;
    this.refreshRequested = false;
    this.lastRefreshAt = null;
    for (const handle of [this.active, this.pending]) {
      if (handle !== null) this.destroyModelFlow(handle);
    }
    this.active = null;
    this.pending = null;
    this.retryDestroyQueue();
    const subscription = this.focusSubscription;
    this.focusSubscription = null;
    void subscription?.then((unsubscribe) => unsubscribe());
    if (this.reportedDirty) {
      this.reportedDirty = false;
      this.onDirtyChange(false);
    }
  }

  // --- operations -----------------------------------------------------------

  setConfig = (config: ModelConfig): void => {
    if (this.transfer !== null || !this.operations.edit) return;
    const { draftState, target } = this.state;
    this.update({
      config,
      preview: null,
      result: null,
      issue: null,
      draftState: draftState.hasLocalDraft || target === null ? draftState : this.storedDraft(config),
    });
  };

  setDraftState = (draftState: DraftState): void => {
    if (this.transfer !== null || !this.operations.edit) return;
    this.update({ draftState });
  };

  refresh = (): Promise<void> => {
    if (this.state.phase.kind === 'reload-failed') {
      this.update({ phase: { kind: 'reloading' } });
      return this.reload();
    }
    return this.refreshWith(true, false);
  };

  retryBlockedDraft = (): Promise<void> => this.refreshWith(true, true);

  discardBlockedDraft = (): void => {
    const { phase, detection, formBaseline } = this.state;
    if (phase.kind !== 'blocked-dirty' || detection === null) return;
    this.dropActive();
    const entry = agentStateOf(detection, this.agent);
    const { mode } = flowTargetOf(entry);
    if (mode === null) {
      this.update({ ...NO_TARGET, phase: { kind: 'readonly', reason: this.unwritableReason(entry?.invalid) } });
      return;
    }
    this.update({
      config: formBaseline,
      draftState: formBaseline === null ? CLEAN_DRAFT : this.storedDraft(formBaseline),
      preview: null,
      result: null,
      phase: IDLE,
    });
    void this.refreshWith(true, false);
  };

  resolveConflict = (choice: 'preserve' | 'discard'): void => {
    const { phase } = this.state;
    if (phase.kind !== 'editing' || phase.refresh.kind !== 'conflict') return;
    const { candidate } = phase.refresh;
    if (choice === 'preserve') {
      this.update({ externalBaseline: candidate.externalBaseline, phase: IDLE, preview: null });
      return;
    }
    const { config, formBaseline, source, externalBaseline, draftState } = this.freshDraft(
      candidate.detection,
      candidate.discovery,
      (this.state.target as AgentTarget).mode,
    );
    this.update({ config, formBaseline, source, externalBaseline, draftState, phase: IDLE, preview: null });
  };

  generatePreview = async (): Promise<void> => {
    const { phase, discovery, config, target, draftState } = this.state;
    if (this.transfer !== null || phase.kind !== 'editing' || phase.refresh.kind !== 'idle') return;
    const handle = this.active;
    if (handle === null || discovery === null || config === null || target === null) return;
    const problem = draftState.error || storedDraftProblem(config, this.agent);
    if (problem !== '') {
      this.update({ draftState: { ...draftState, error: problem } });
      return;
    }
    if (this.state.view) {
      await this.showPlannedContent(handle, discovery, config);
      return;
    }
    const generation = this.generation;
    this.update({ phase: { kind: 'preview-loading' }, preview: null, result: null, issue: null });
    this.retryDestroyQueue();
    try {
      const answer: unknown = await this.api.previewAgents(
        [this.agent],
        handle.id,
        discovery.catalog_token ?? '',
        config,
        { [this.agent]: target.mode },
      );
      if (generation !== this.generation || this.state.phase.kind !== 'preview-loading' || this.active !== handle) {
        return;
      }
      const token = (answer as AgentPreview | null)?.revision_token;
      if (checkAgentPreview(answer, this.state.target) && typeof token === 'string' && token.trim() !== '') {
        const covered = answer.model_config as ModelConfig;
        this.update({ config: covered, draftState: this.storedDraft(covered), preview: answer, phase: { kind: 'previewing' } });
      } else {
        this.update({ issue: { kind: 'operation', code: 'MODEL_RESPONSE_INVALID' }, phase: IDLE });
      }
    } catch (reason) {
      if (generation !== this.generation) return;
      const failure = failureOf(reason, 'PREVIEW_FAILED');
      if (RESTARTING_CODES.has(failure.code)) {
        this.restart(failure.code, failure.code !== 'PREVIEW_STALE');
      } else {
        this.update({ preview: null, issue: { kind: 'operation', ...failure }, phase: IDLE });
      }
    }
  };

  // A linked file's planned content: the fragments render gives, the key masked; there is
  // no revision token, so no write can follow.
  private async showPlannedContent(handle: FlowHandle, discovery: Discovery, config: ModelConfig): Promise<void> {
    const generation = this.generation;
    this.update({ phase: { kind: 'preview-loading' }, preview: null, result: null, issue: null });
    this.retryDestroyQueue();
    try {
      const answer: unknown = await this.api.renderAgentConfig([this.agent], handle.id, discovery.catalog_token ?? '', config);
      if (generation !== this.generation || this.state.phase.kind !== 'preview-loading' || this.active !== handle) {
        return;
      }
      if (checkPlannedContent(answer, this.agent)) {
        const covered = answer.model_config as ModelConfig;
        const planned: AgentPreview = { model_config: covered, fragments: answer.fragments ?? [] };
        this.update({ config: covered, draftState: this.storedDraft(covered), preview: planned, phase: { kind: 'previewing' } });
      } else {
        this.update({ issue: { kind: 'operation', code: 'MODEL_RESPONSE_INVALID' }, phase: IDLE });
      }
    } catch (reason) {
      if (generation !== this.generation) return;
      const failure = failureOf(reason, 'PREVIEW_FAILED');
      if (RESTARTING_CODES.has(failure.code)) this.restart(failure.code, true);
      else this.update({ preview: null, issue: { kind: 'operation', ...failure }, phase: IDLE });
    }
  }

  returnToEditing = (): void => {
    if (this.state.phase.kind !== 'previewing') return;
    this.update({ preview: null, result: null, issue: null, phase: IDLE });
  };

  dismissResult = (): void => {
    if (this.state.result === null) return;
    this.update({ result: null, issue: this.state.issue?.kind === 'success' ? null : this.state.issue });
  };

  // The approvals the shown preview calls for.
  requiredApprovals(): WriteApprovals | null {
    const { preview, target } = this.state;
    if (preview === null || target === null) return null;
    return {
      managedOverwrite: (preview.drifted_agents ?? []).length > 0,
      codexAuthChange: preview.requires_codex_auth_approval === true,
      rebuild: target.mode === 'rebuild' ? [this.agent] : [],
    };
  }

  write = async (approvals: WriteApprovals): Promise<void> => {
    const { phase, discovery, config, preview, target } = this.state;
    const handle = this.active;
    if (this.transfer !== null || phase.kind !== 'previewing' || this.state.view) return;
    if (handle === null || discovery === null || config === null || preview === null || target === null) return;
    if (!checkAgentPreview(preview, target)) return;
    const needed = this.requiredApprovals() as WriteApprovals;
    const same =
      needed.managedOverwrite === approvals.managedOverwrite &&
      needed.codexAuthChange === approvals.codexAuthChange &&
      needed.rebuild.length === approvals.rebuild.length &&
      needed.rebuild.every((agent, index) => approvals.rebuild[index] === agent);
    if (!same) {
      this.update({ issue: { kind: 'operation', code: 'APPROVAL_MISMATCH' } });
      return;
    }
    const generation = this.generation;
    this.update({ issue: null, phase: { kind: 'writing' } });
    this.retryDestroyQueue();
    let answer: unknown;
    try {
      answer = await this.api.writeAgents(
        [this.agent],
        handle.id,
        discovery.catalog_token ?? '',
        config,
        preview.revision_token ?? '',
        approvals.managedOverwrite,
        approvals.codexAuthChange,
        [...approvals.rebuild],
      );
    } catch (reason) {
      if (generation !== this.generation) return;
      const code = readFailureCode(reason, 'WRITE_FAILED');
      this.restart(code, code !== 'PREVIEW_STALE', readFolderProblem(reason));
      return;
    }
    // The command retired its preview with the answer; the flow id is not ours to destroy.
    if (this.active === handle) this.active = null;
    if (generation !== this.generation || this.state.phase.kind !== 'writing') return;
    if (!checkWriteResult(answer, this.agent)) {
      this.update({ preview: null, result: null, issue: { kind: 'operation', code: 'INVALID_RESPONSE' }, phase: { kind: 'reloading' } });
    } else if (answer.agents[0]?.success !== true) {
      const code = answer.agents[0]?.error_code;
      this.update({
        preview: null,
        result: answer,
        issue: { kind: 'operation', code: typeof code === 'string' && code !== '' ? code : 'WRITE_FAILED' },
        phase: { kind: 'reloading' },
      });
    } else {
      this.update({
        config,
        formBaseline: config,
        draftState: CLEAN_DRAFT,
        preview: null,
        result: { ...answer, planned_effects: preview.files ?? [] },
        issue: { kind: 'success' },
        phase: { kind: 'reloading' },
      });
    }
    await this.reload();
  };

  // The file is chosen in the native open dialog, which also bounds and reads it; a dismissed
  // dialog changes nothing. True once the import has replaced the draft.
  importConfig = async (): Promise<boolean> => {
    if (this.transfer !== null || !this.operations.import || this.active === null) return false;
    let imported = false;
    await this.runTransfer('import', 'IMPORT_FAILED', async (flowId, stillCurrent) => {
      let chosen: unknown;
      try {
        chosen = await this.api.openAgentModelConfig();
      } catch (reason) {
        // A dismissed dialog is no failure; any other is read with its reason.
        if (readFailureCode(reason, 'IMPORT_FAILED') === 'DIALOG_CANCELLED') return () => null;
        throw reason;
      }
      if (!stillCurrent()) return () => null;
      // What the last import or export said no longer holds once another file was chosen.
      if (this.state.issue !== null && isTransferIssue(this.state.issue)) this.update({ issue: null });
      const file = chosenFileOf(chosen);
      if (file === null) return () => 'IMPORT_FAILED';
      if (!file.name.toLowerCase().endsWith('.json')) return () => 'IMPORT_INVALID';
      const answer: unknown = await this.api.importAgentModelConfig(file.content, [this.agent], flowId);
      return () => {
        if (!hasSingleAgentSection(answer, this.agent)) return 'IMPORT_INVALID';
        const config = answer as ModelConfig;
        this.update({
          config,
          source: 'imported',
          draftState: this.storedDraft(config),
          preview: null,
          result: null,
          issue: { kind: 'imported', file: file.name },
        });
        imported = true;
        return null;
      };
    });
    return imported;
  };

  exportConfig = async (): Promise<void> => {
    const { config, draftState, issue } = this.state;
    if (this.transfer !== null || !this.operations.export || this.active === null || config === null) return;
    if (draftState.error !== '' || storedDraftProblem(config, this.agent) !== '') return;
    // What the last import or export said no longer holds once another one starts.
    if (issue !== null && isTransferIssue(issue)) this.update({ issue: null });
    await this.runTransfer('export', 'EXPORT_FAILED', async (flowId, stillCurrent) => {
      const answer: unknown = await this.api.exportAgentModelConfig(config, [this.agent], flowId);
      if (typeof answer !== 'string') return () => 'EXPORT_FAILED';
      // The web view downloads nothing: the native side asks where the file goes and writes
      // it, and only for an export that is still this panel's.
      if (!stillCurrent()) return () => null;
      let saved: unknown;
      try {
        saved = await this.api.saveAgentModelConfig(answer);
      } catch (reason) {
        // A dismissed dialog is no failure: nothing was written and nothing is said.
        if (readFailureCode(reason, 'EXPORT_FAILED') === 'DIALOG_CANCELLED') return () => null;
        throw reason;
      }
      // The answer names the file written; without a path the page cannot say where it went.
      if (typeof saved !== 'string' || saved === '') return () => 'EXPORT_FAILED';
      return () => {
        this.update({ issue: { kind: 'exported', path: saved } });
        return null;
      };
    });
  };

  // --- steps ----------------------------------------------------------------

  private storedDraft(config: ModelConfig): DraftState {
    return { error: storedDraftProblem(config, this.agent), hasLocalDraft: false };
  }

  // The state of a draft loaded afresh from a detection and a discovery.
  private freshDraft(
    detection: AgentDetect,
    discovery: Discovery,
    mode: AgentWriteMode,
  ): Pick<FlowState, 'detection' | 'discovery' | 'config' | 'formBaseline' | 'source' | 'draftState' | 'preview'> & {
    readonly target: AgentTarget;
    readonly externalBaseline: string;
  } {
    const form = discoveryForm(this.agent, discovery);
    return {
      detection,
      discovery,
      target: { agent: this.agent, mode },
      config: form.config,
      formBaseline: form.config,
      source: form.source,
      externalBaseline: externalFingerprint(this.agent, detection, discovery),
      draftState: this.storedDraft(form.config),
      preview: null,
    };
  }

  private unwritableReason(invalid: boolean | undefined): ReadonlyReason {
    return invalid === true ? { kind: 'not-recoverable' } : { kind: 'not-writable' };
  }

  private update(changes: Partial<FlowState>): void {
    const before = this.state.phase;
    this.state = { ...this.state, ...changes };
    const dirty = this.dirty;
    if (dirty !== this.reportedDirty) {
      this.reportedDirty = dirty;
      this.onDirtyChange(dirty);
    }
    for (const listener of [...this.listeners]) listener();
    // A refresh asked for while the flow was busy runs once editing resumes.
    if (this.state.phase !== before && this.state.phase.kind === 'editing' && this.refreshRequested && this.running === null) {
      this.refreshRequested = false;
      queueMicrotask(() => void this.refreshWith(true, false));
    }
  }

  private async detect(fallback = 'AGENT_DETECT_FAILED'): Promise<Step<AgentDetect>> {
    try {
      const detection = checkAgentDetection(await this.api.detectAgents());
      return detection === null ? { ok: false, code: 'AGENT_DETECT_FAILED' } : { ok: true, value: detection };
    } catch (reason) {
      return { ok: false, ...failureOf(reason, fallback) };
    }
  }

  private async discover(fallback = 'MODEL_DISCOVERY_FAILED'): Promise<Step<Discovery & { flow_id: string }>> {
    try {
      const answer = (await this.api.discoverModels([this.agent])) as Discovery | null;
      const flowId = answer?.flow_id;
      if (typeof flowId !== 'string' || flowId.trim() === '') return { ok: false, code: 'MODEL_RESPONSE_INVALID' };
      return { ok: true, value: answer as Discovery & { flow_id: string } };
    } catch (reason) {
      return { ok: false, ...failureOf(reason, fallback) };
    }
  }

  // A flow id that arrived: kept as pending, destroyed when its generation is gone.
  private adopt(flowId: string, generation: number): FlowHandle | null {
    const handle: FlowHandle = { id: flowId, destroying: false, attempts: 0, retryTimer: null };
    this.pending = handle;
    if (generation !== this.generation) {
      this.pending = null;
      this.destroyModelFlow(handle);
      return null;
    }
    this.pending = null;
    return handle;
  }

  private makeActive(handle: FlowHandle): void {
    const previous = this.active;
    this.active = handle;
    if (previous !== null && previous !== handle) this.destroyModelFlow(previous);
  }

  private dropActive(): void {
    const handle = this.active;
    this.active = null;
    if (handle !== null) this.destroyModelFlow(handle);
  }

  private async runStart(): Promise<void> {
    this.generation += 1;
    const generation = this.generation;
    const current = () => generation === this.generation;
    this.state = INITIAL_FLOW_STATE;
    this.update({});
    const detected = await this.detect();
    if (!current()) return;
    if (!detected.ok) {
      this.update({ phase: { kind: 'readonly', reason: { kind: 'catalog', ...failureFields(detected) } } });
      return;
    }
    const detection = detected.value;
    let credential: CredentialStatus;
    try {
      credential = await this.api.getCredential();
    } catch (reason) {
      if (!current()) return;
      const code = readFailureCode(reason, 'CREDENTIAL_IO_ERROR');
      this.update({ detection, phase: { kind: 'readonly', reason: { kind: 'credential', code } } });
      return;
    }
    if (!current()) return;
    if (credential?.present !== true) {
      this.update({ detection, credential, phase: { kind: 'readonly', reason: { kind: 'credential', code: 'CREDENTIAL_NOT_FOUND' } } });
      return;
    }
    const entry = agentStateOf(detection, this.agent);
    const { mode, view } = flowTargetOf(entry);
    if (mode === null) {
      this.update({ detection, credential, phase: { kind: 'readonly', reason: this.unwritableReason(entry?.invalid) } });
      return;
    }
    this.retryDestroyQueue();
    const discovered = await this.discover();
    if (!current()) {
      if (discovered.ok) this.adopt(discovered.value.flow_id, generation);
      return;
    }
    if (!discovered.ok) {
      this.update({
        detection,
        credential,
        phase: { kind: 'readonly', reason: { kind: 'catalog', ...failureFields(discovered) } },
      });
      return;
    }
    const handle = this.adopt(discovered.value.flow_id, generation);
    if (handle === null) return;
    this.makeActive(handle);
    this.update({ ...this.freshDraft(detection, discovered.value, mode), view, credential, phase: IDLE, result: null, issue: null });
  }

  private refreshWith(forced: boolean, allowBlocked: boolean): Promise<void> {
    if (this.transfer !== null) {
      this.refreshRequested = true;
      return Promise.resolve();
    }
    const { phase } = this.state;
    if (phase.kind !== 'editing' && !(allowBlocked && phase.kind === 'blocked-dirty')) {
      if (BUSY_PHASES.has(phase.kind) || phase.kind === 'previewing') this.refreshRequested = true;
      return Promise.resolve();
    }
    if (this.running !== null) return this.running;
    if (phase.kind === 'editing' && (phase.refresh.kind === 'checking' || phase.refresh.kind === 'conflict')) {
      return Promise.resolve();
    }
    const now = this.now();
    if (!forced && this.lastRefreshAt !== null && now - this.lastRefreshAt < FOCUS_REFRESH_INTERVAL_MS) {
      return Promise.resolve();
    }
    this.lastRefreshAt = now;
    const run = this.runRefresh(allowBlocked).finally(() => {
      if (this.running === run) this.running = null;
    });
    this.running = run;
    return run;
  }

  private async runRefresh(allowBlocked: boolean): Promise<void> {
    const generation = this.generation;
    const current = () => generation === this.generation;
    if (this.state.phase.kind === 'editing') this.update({ phase: { kind: 'editing', refresh: { kind: 'checking' } } });
    const failed = (failure: Failure, modeChanged: boolean) => {
      const { phase } = this.state;
      const fields = failureFields(failure);
      if (allowBlocked && phase.kind === 'blocked-dirty') {
        const blocked = { kind: phase.kind, canExport: phase.canExport, errorCode: fields.code };
        this.update({ phase: fields.folder === undefined ? blocked : { ...blocked, errorFolder: fields.folder } });
      } else if (modeChanged) this.update({ phase: { kind: 'readonly', reason: { kind: 'catalog', ...fields } } });
      else if (phase.kind === 'editing') this.update({ phase: { kind: 'editing', refresh: { kind: 'failed', ...fields } } });
    };
    this.retryDestroyQueue();
    const detected = await this.detect();
    if (!current()) return;
    if (!detected.ok) {
      failed(detected, false);
      return;
    }
    const detection = detected.value;
    const entry = agentStateOf(detection, this.agent);
    const { mode, view } = flowTargetOf(entry);
    const modeChanged = mode !== (this.state.target?.mode ?? null) || view !== this.state.view;
    if (modeChanged) {
      if (this.dirty) {
        this.update({ detection, preview: null, phase: { kind: 'blocked-dirty', canExport: this.active !== null, errorCode: null } });
        return;
      }
      this.dropActive();
      if (mode === null) {
        this.update({ ...NO_TARGET, detection, phase: { kind: 'readonly', reason: this.unwritableReason(entry?.invalid) } });
        return;
      }
      this.update({ ...NO_TARGET, detection, phase: { kind: 'loading' } });
    }
    this.retryDestroyQueue();
    const discovered = await this.discover();
    if (!current()) {
      if (discovered.ok) this.adopt(discovered.value.flow_id, generation);
      return;
    }
    if (!discovered.ok) {
      failed(discovered, modeChanged);
      return;
    }
    const handle = this.adopt(discovered.value.flow_id, generation);
    if (handle === null || mode === null) return;
    const discovery = discovered.value;
    const fresh = this.freshDraft(detection, discovery, mode);
    const fingerprint = fresh.externalBaseline;
    const dirty = this.dirty;
    const outsideChanged = fingerprint !== this.state.externalBaseline;
    const common = { detection, discovery, target: fresh.target, externalBaseline: fingerprint, preview: null, view };
    this.makeActive(handle);
    if (dirty && outsideChanged) {
      const candidate = { detection, discovery, externalBaseline: fingerprint };
      this.update({ ...common, phase: { kind: 'editing', refresh: { kind: 'conflict', candidate } } });
    } else if (dirty) {
      this.update({ ...common, phase: IDLE });
    } else {
      this.update({ ...fresh, view, phase: IDLE });
    }
  }

  private restart(code: string, dropFlow: boolean, folder: FolderProblem | null = null): void {
    this.refreshRequested = false;
    if (dropFlow) this.dropActive();
    const issue: FlowIssue = folder === null ? { kind: 'operation', code } : { kind: 'operation', code, folder };
    this.update({ preview: null, result: null, issue, phase: IDLE });
    void this.refreshWith(true, false);
  }

  private async reload(): Promise<void> {
    const generation = this.generation;
    const current = () => generation === this.generation;
    let detection: AgentDetect | null = null;
    let credential: CredentialStatus | null = null;
    const fail = (failure: Failure | string) => {
      if (!current()) return;
      const fields = typeof failure === 'string' ? { code: failure } : failureFields(failure);
      this.update({
        detection: detection ?? this.state.detection,
        credential: credential ?? this.state.credential,
        phase: { kind: 'reload-failed', ...fields },
      });
    };
    const detected = await this.detect('MODEL_DISCOVERY_FAILED');
    if (!current()) return;
    if (!detected.ok) return fail(detected);
    detection = detected.value;
    try {
      credential = await this.api.getCredential();
    } catch (reason) {
      return fail(readFailureCode(reason, 'MODEL_DISCOVERY_FAILED'));
    }
    if (!current()) return;
    if (credential?.present !== true) return fail('CREDENTIAL_NOT_FOUND');
    const entry = agentStateOf(detection, this.agent);
    const mode = agentWriteMode(entry);
    if (mode === null) return fail(entry?.invalid === true ? 'AGENT_NOT_RECOVERABLE' : 'CONFIG_NOT_WRITABLE');
    this.retryDestroyQueue();
    const discovered = await this.discover();
    if (!current()) {
      if (discovered.ok) this.adopt(discovered.value.flow_id, generation);
      return;
    }
    if (!discovered.ok) return fail(discovered);
    const handle = this.adopt(discovered.value.flow_id, generation);
    if (handle === null) return;
    this.makeActive(handle);
    this.refreshRequested = false;
    this.update({ ...this.freshDraft(detection, discovered.value, mode), credential, phase: IDLE });
  }

  // Runs one import or export; `send` resolves with the step that applies a current answer
  // (it gives a failure code, or null when the answer was taken). `stillCurrent` tells it
  // whether its answers still count.
  private async runTransfer(
    kind: 'import' | 'export',
    fallback: string,
    send: (flowId: string, stillCurrent: () => boolean) => Promise<() => string | null>,
  ): Promise<void> {
    const owner = this.active as FlowHandle;
    const transfer: RunningTransfer = { kind, generation: this.generation, owner };
    this.transfer = transfer;
    const stillCurrent = () =>
      this.transfer === transfer && this.generation === transfer.generation && this.active === transfer.owner;
    let heldBack: string | null = null;
    const failed = (code: string, reason: unknown = null) => {
      if (HELD_BACK_CODES.has(code)) {
        heldBack = code;
        return;
      }
      this.update({ issue: transferFailure(kind, code, reason) });
    };
    this.retryDestroyQueue();
    try {
      const apply = await send(owner.id, stillCurrent);
      if (stillCurrent()) {
        const code = apply();
        if (code !== null) failed(code);
      }
    } catch (reason) {
      if (stillCurrent()) failed(readFailureCode(reason, fallback), reason);
    }
    if (this.transfer !== transfer) return;
    this.transfer = null;
    if (transfer.generation !== this.generation) return;
    if (heldBack !== null) {
      this.restart(heldBack, true);
    } else if (this.refreshRequested) {
      this.refreshRequested = false;
      void this.refreshWith(true, false);
    }
  }

  private destroyModelFlow(handle: FlowHandle): void {
    let queued = this.destroyQueue.find((entry) => entry.id === handle.id);
    if (queued === undefined) {
      queued = handle;
      this.destroyQueue.push(queued);
    }
    const entry = queued;
    if (entry.destroying || entry.retryTimer !== null) return;
    entry.destroying = true;
    entry.attempts += 1;
    this.api.destroyAgentModelFlow(entry.id).then(
      () => {
        const index = this.destroyQueue.indexOf(entry);
        if (index >= 0) this.destroyQueue.splice(index, 1);
      },
      () => {
        entry.destroying = false;
        if (entry.attempts < DESTROY_ATTEMPTS) {
          entry.retryTimer = setTimeout(
            () => {
              entry.retryTimer = null;
              this.destroyModelFlow(entry);
            },
            25 * 2 ** (entry.attempts - 1),
          );
        }
      },
    );
  }

  private retryDestroyQueue(): void {
    for (const entry of [...this.destroyQueue]) {
      if (entry.retryTimer !== null) {
        clearTimeout(entry.retryTimer);
        entry.retryTimer = null;
      }
      this.destroyModelFlow(entry);
    }
  }
}
