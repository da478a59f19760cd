import { useCallback, useEffect, useReducer, useRef } from 'react';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import { readFailureCode, readFolderProblem, type FolderProblem } from '@/lib/bridge/failure';
import type { AgentId } from '@/lib/bridge/types';
import type { AgentWriteResult, FileEffect } from './agentRules';

// Taking back what the application wrote into one Agent's files.

export interface CleanupPreview {
  readonly revision_token: string;
  readonly agent: string;
  readonly files?: readonly FileEffect[];
  readonly removed_paths?: readonly string[];
  // Managed settings given back the value the user had before the first write.
  readonly restored_paths?: readonly string[] | null;
  // Managed settings the user changed after the last write: the cleanup leaves them as theirs.
  readonly kept_paths?: readonly string[] | null;
  readonly managed_config_drift?: boolean;
  // The Agent files changed since our last write.
  readonly drifted_files?: readonly string[] | null;
  readonly state_change?: FileEffect;
  readonly state_backup?: FileEffect;
}

// A cleanup the engine refused by a rule the page words itself (a member of ours written
// twice): the file it names, and the rule.
export interface EngineRefusal {
  readonly path: string;
  readonly rule: string;
}

const ENGINE_REFUSAL_RULES: ReadonlySet<string> = new Set(['member_repeated']);

export function readEngineRefusal(reason: unknown): EngineRefusal | null {
  if (typeof reason !== 'object' || reason === null) return null;
  const details = (reason as { details?: unknown }).details;
  if (typeof details !== 'object' || details === null) return null;
  const { path, rule } = details as { path?: unknown; rule?: unknown };
  if (typeof path !== 'string' || path === '' || typeof rule !== 'string' || !ENGINE_REFUSAL_RULES.has(rule)) {
    return null;
  }
  return { path, rule };
}

export type CleanupPhase =
  | { readonly kind: 'loading-preview' }
  | { readonly kind: 'previewing'; readonly preview: CleanupPreview; readonly driftApproved: boolean }
  | {
      readonly kind: 'failed';
      readonly preview: CleanupPreview | null;
      readonly code: string;
      // A folder or lock file the user has to mend, when the failure names one.
      readonly folder?: FolderProblem;
      readonly refusal?: EngineRefusal;
    }
  | { readonly kind: 'writing'; readonly preview: CleanupPreview }
  | { readonly kind: 'result'; readonly result: AgentWriteResult }
  | { readonly kind: 'repreview-required'; readonly preview: CleanupPreview; readonly code: string };

export type CleanupEvent =
  | { readonly type: 'LOAD_PREVIEW' }
  | { readonly type: 'PREVIEW_LOADED'; readonly preview: CleanupPreview }
  | {
      readonly type: 'PREVIEW_FAILED';
      readonly code: string;
      readonly folder?: FolderProblem;
      readonly refusal?: EngineRefusal;
    }
  | { readonly type: 'SET_DRIFT_APPROVED'; readonly approved: boolean }
  | { readonly type: 'WRITE_STARTED' }
  | { readonly type: 'RETRY_WRITE' }
  | { readonly type: 'WRITE_SUCCEEDED'; readonly result: AgentWriteResult }
  | { readonly type: 'WRITE_FAILED'; readonly code: string; readonly folder?: FolderProblem };

// After these the write may or may not have happened; only a new preview is offered.
const UNCERTAIN_CODES: ReadonlySet<string> = new Set([
  'PREVIEW_STALE',
  'INVALID_RESPONSE',
  'MANAGER_FAILED',
  'OPERATION_TIMEOUT',
  'CLEANUP_WRITE_FAILED',
]);

export function canWriteCleanup(phase: CleanupPhase): boolean {
  return phase.kind === 'previewing' && (phase.preview.managed_config_drift !== true || phase.driftApproved);
}

export function cleanupBusy(phase: CleanupPhase): boolean {
  return phase.kind === 'loading-preview' || phase.kind === 'writing';
}

export function heldPreview(phase: CleanupPhase): CleanupPreview | null {
  return phase.kind === 'result' || phase.kind === 'loading-preview' ? null : phase.preview;
}

export function cleanupReducer(phase: CleanupPhase, event: CleanupEvent): CleanupPhase {
  switch (event.type) {
    case 'LOAD_PREVIEW':
      return { kind: 'loading-preview' };
    case 'PREVIEW_LOADED':
      return phase.kind === 'loading-preview' ? { kind: 'previewing', preview: event.preview, driftApproved: false } : phase;
    case 'PREVIEW_FAILED':
      if (phase.kind !== 'loading-preview') return phase;
      return {
        kind: 'failed',
        preview: null,
        code: event.code,
        ...(event.folder !== undefined && { folder: event.folder }),
        ...(event.refusal !== undefined && { refusal: event.refusal }),
      };
    case 'SET_DRIFT_APPROVED':
      return phase.kind === 'previewing' ? { ...phase, driftApproved: event.approved } : phase;
    case 'WRITE_STARTED':
      return canWriteCleanup(phase) && phase.kind === 'previewing' ? { kind: 'writing', preview: phase.preview } : phase;
    case 'RETRY_WRITE':
      return phase.kind === 'failed' && phase.preview !== null ? { kind: 'writing', preview: phase.preview } : phase;
    case 'WRITE_SUCCEEDED':
      return phase.kind === 'writing'
        ? {
            kind: 'result',
            result: { ...event.result, planned_effects: phase.preview.files ?? [], kept_paths: keptPaths(phase.preview) },
          }
        : phase;
    case 'WRITE_FAILED':
      if (phase.kind !== 'writing') return phase;
      return UNCERTAIN_CODES.has(event.code)
        ? { kind: 'repreview-required', preview: phase.preview, code: event.code }
        : event.folder !== undefined
          ? { kind: 'failed', preview: phase.preview, code: event.code, folder: event.folder }
          : { kind: 'failed', preview: phase.preview, code: event.code };
  }
}

function isWriteResult(answer: unknown): answer is AgentWriteResult {
  if (typeof answer !== 'object' || answer === null) return false;
  const agents = (answer as { agents?: unknown }).agents;
  return Array.isArray(agents) && agents.every((entry) => typeof entry === 'object' && entry !== null);
}

// Only texts count: anything else in a list is not a setting's path.
function textsOf(list: readonly string[] | null | undefined): readonly string[] {
  return Array.isArray(list) ? list.filter((path): path is string => typeof path === 'string') : [];
}

export function keptPaths(preview: CleanupPreview): readonly string[] {
  return textsOf(preview.kept_paths);
}

// The members that hold an Agent's API key, token or login, as the engine names them: our
// key in each Agent's file, and the logins of Codex's auth.json a write took away for it.
const AUTHENTICATION_PATHS: Readonly<Record<string, readonly string[]>> = {
  claude: ['env.ANTHROPIC_AUTH_TOKEN'],
  opencode: ['provider.lorq-router.options.apiKey'],
  codex: ['auth.OPENAI_API_KEY', 'auth.tokens', 'auth.personal_access_token', 'auth.bedrock_api_key', 'auth.agent_identity'],
};

// The members read together with an Agent's key, whose value goes back with it: the address
// the key is sent to, and the way Codex signs in.
const PAIRED_PATHS: Readonly<Record<string, readonly string[]>> = {
  claude: ['env.ANTHROPIC_BASE_URL'],
  opencode: ['provider.lorq-router.options.baseURL'],
  codex: ['auth.auth_mode'],
};

// A setting that is such a member, or holds one (opencode's whole provider entry).
function holdsMember(members: readonly string[] | undefined, path: string): boolean {
  return (members ?? []).some((member) => member === path || member.startsWith(`${path}.`));
}

function holdsAuthentication(agent: string, path: string): boolean {
  return holdsMember(AUTHENTICATION_PATHS[agent], path);
}

export interface AuthenticationChanges {
  // Settings whose removal takes an API key or token out of the Agent's files, and the
  // members read with it that go too.
  readonly removed: readonly string[];
  // Settings given back an earlier value, the user's own key or login with them, and every
  // member given back beside them (the address as well as the token).
  readonly restored: readonly string[];
  // The user's own key or login the cleanup leaves where it is, with what goes with it.
  readonly kept: readonly string[];
}

// What the cleanup does to the Agent's authentication, from the paths its preview lists. A
// setting is named only where what is said of it is so: a provider given back or kept whose
// key of ours is taken out holds no key of the user's.
export function authenticationChanges(preview: CleanupPreview): AuthenticationChanges {
  const { agent } = preview;
  const removed = textsOf(preview.removed_paths);
  const keyTakenOut = (path: string) =>
    removed.some((gone) => holdsAuthentication(agent, gone) && (gone === path || gone.startsWith(`${path}.`)));
  // The settings holding a key or login, and the members read with one, when some are there.
  const named = (list: readonly string[]) =>
    list.some((path) => holdsAuthentication(agent, path))
      ? list.filter((path) => holdsAuthentication(agent, path) || holdsMember(PAIRED_PATHS[agent], path))
      : [];
  return {
    removed: named(removed),
    restored: named(textsOf(preview.restored_paths).filter((path) => !keyTakenOut(path))),
    kept: named(keptPaths(preview).filter((path) => !keyTakenOut(path))),
  };
}

// What changed since our last write, as the preview of a drifted cleanup tells it: the
// settings the user changed (kept as theirs) when there are any, else the Agent files that
// changed beside the settings we manage, as the engine names them.
export type DriftChange =
  | { readonly kind: 'settings'; readonly paths: readonly string[] }
  | { readonly kind: 'files'; readonly paths: readonly string[] }
  | null;

export function driftChange(preview: CleanupPreview): DriftChange {
  if (preview.managed_config_drift !== true) return null;
  const kept = keptPaths(preview);
  if (kept.length > 0) return { kind: 'settings', paths: kept };
  const files = textsOf(preview.drifted_files).filter((path) => path !== '');
  return files.length > 0 ? { kind: 'files', paths: [...new Set(files)] } : null;
}

function acceptedPreview(answer: unknown, agent: AgentId): CleanupPreview | null {
  if (typeof answer !== 'object' || answer === null) return null;
  const fields = answer as Partial<CleanupPreview>;
  if (fields.agent !== agent) return null;
  if (typeof fields.revision_token !== 'string' || fields.revision_token.trim() === '') return null;
  return answer as CleanupPreview;
}

export interface AgentCleanupFlow {
  readonly phase: CleanupPhase;
  readonly busy: boolean;
  readonly canWrite: boolean;
  setDriftApproved(approved: boolean): void;
  write(): void;
  repreview(): void;
  retry(): void;
}

export function useAgentCleanupFlow(api: DesktopApi, agent: AgentId): AgentCleanupFlow {
  const [phase, dispatch] = useReducer(cleanupReducer, { kind: 'loading-preview' });
  const latest = useRef(phase);
  const counter = useRef(0);
  // The reducer's next phase, known before React renders it.
  const send = useCallback((event: CleanupEvent) => {
    latest.current = cleanupReducer(latest.current, event);
    dispatch(event);
  }, []);

  const loadPreview = useCallback(() => {
    counter.current += 1;
    const request = counter.current;
    send({ type: 'LOAD_PREVIEW' });
    api.previewAgentCleanup(agent).then(
      (answer) => {
        if (request !== counter.current) return;
        const preview = acceptedPreview(answer, agent);
        send(preview === null ? { type: 'PREVIEW_FAILED', code: 'INVALID_RESPONSE' } : { type: 'PREVIEW_LOADED', preview });
      },
      (reason: unknown) => {
        if (request === counter.current) {
          const code = readFailureCode(reason, 'CLEANUP_PREVIEW_FAILED');
          const folder = readFolderProblem(reason);
          const refusal = readEngineRefusal(reason);
          send({
            type: 'PREVIEW_FAILED',
            code,
            ...(folder !== null && { folder }),
            ...(refusal !== null && { refusal }),
          });
        }
      },
    );
  }, [api, agent, send]);

  const writePreview = useCallback(
    (preview: CleanupPreview, approve: boolean, retry: boolean) => {
      counter.current += 1;
      const request = counter.current;
      send(retry ? { type: 'RETRY_WRITE' } : { type: 'WRITE_STARTED' });
      if (latest.current.kind !== 'writing') return;
      api.writeAgentCleanup(agent, preview.revision_token, approve).then(
        (answer) => {
          if (request !== counter.current) return;
          // A result the screen cannot read leaves the outcome unknown.
          send(
            isWriteResult(answer)
              ? { type: 'WRITE_SUCCEEDED', result: answer }
              : { type: 'WRITE_FAILED', code: 'INVALID_RESPONSE' },
          );
        },
        (reason: unknown) => {
          if (request === counter.current) {
            const code = readFailureCode(reason, 'CLEANUP_WRITE_FAILED');
            const folder = readFolderProblem(reason);
            send(folder === null ? { type: 'WRITE_FAILED', code } : { type: 'WRITE_FAILED', code, folder });
          }
        },
      );
    },
    [api, agent, send],
  );

  useEffect(() => {
    loadPreview();
    return () => {
      counter.current += 1;
    };
  }, [loadPreview]);

  return {
    phase,
    busy: cleanupBusy(phase),
    canWrite: canWriteCleanup(phase),
    setDriftApproved: (approved) => send({ type: 'SET_DRIFT_APPROVED', approved }),
    write: () => {
      const current = latest.current;
      if (current.kind === 'previewing' && canWriteCleanup(current)) {
        writePreview(current.preview, current.preview.managed_config_drift === true, false);
      }
    },
    repreview: () => {
      if (latest.current.kind === 'repreview-required') loadPreview();
    },
    retry: () => {
      const current = latest.current;
      if (current.kind !== 'failed') return;
      if (current.preview === null) loadPreview();
      else writePreview(current.preview, current.preview.managed_config_drift === true, true);
    },
  };
}
