import { useEffect, useRef } from 'react';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import type { AgentId } from '@/lib/bridge/types';
import { AGENT_DISPLAY_NAMES } from '@/lib/agents';
import { useLanguage, type Translate } from '@/lib/i18n/LanguageProvider';
import { redactSecrets } from '@/lib/validation/redaction';
import { effectWarnings, type AgentWriteResult, type FileEffect } from '../agentRules';
import { authenticationChanges, driftChange, heldPreview, keptPaths, useAgentCleanupFlow, type CleanupPreview } from '../cleanupFlow';
import { EffectsSection, noBackupReason, ResultGrid, StateEffects } from './FileEffectCard';
import { folderProblemText } from './folderProblemText';

export interface AgentCleanupPanelProps {
  readonly api: DesktopApi;
  readonly agent: AgentId;
  readonly onBack: () => void;
  readonly onBusyChange: (busy: boolean) => void;
  readonly onComplete: () => void;
}

export function AgentCleanupPanel({ api, agent, onBack, onBusyChange, onComplete }: AgentCleanupPanelProps) {
  const { t } = useLanguage();
  const flow = useAgentCleanupFlow(api, agent);
  const { phase, busy } = flow;
  const loadingHeading = useRef<HTMLHeadingElement>(null);
  const completed = useRef(false);
  const busyReport = useRef(onBusyChange);
  busyReport.current = onBusyChange;

  useEffect(() => {
    busyReport.current(busy);
  }, [busy]);
  useEffect(() => {
    if (phase.kind === 'loading-preview') loadingHeading.current?.focus();
  }, [phase.kind]);

  const preview = heldPreview(phase);
  const driftText = preview === null ? null : driftChangeText(t, preview);
  const removed = preview === null ? [] : listedPaths(preview.removed_paths);
  const restored = preview === null ? [] : listedPaths(preview.restored_paths);
  const name = AGENT_DISPLAY_NAMES[agent];
  const finish = () => {
    if (completed.current) return;
    completed.current = true;
    onComplete();
  };

  return (
    <section className="agents-workbench agent-cleanup" aria-labelledby="cleanup-heading">
      <header className="agents-workbench__header cleanup-header">
        <div>
          <p className="overline">{t('agents.cleanup.overline')}</p>
          <h2 id="cleanup-heading">{t('agents.cleanup.heading', { agent: name })}</h2>
        </div>
        {phase.kind !== 'result' && (
          <button type="button" className="text-button" disabled={busy} onClick={onBack}>
            {t('agents.panel.back')}
          </button>
        )}
      </header>
      {phase.kind === 'loading-preview' && (
        <div className="processing-stage" role="status">
          <h3 ref={loadingHeading} tabIndex={-1}>
            {t('agents.cleanup.loading')}
          </h3>
          <p>{t('agents.cleanup.keyFree')}</p>
        </div>
      )}
      {phase.kind === 'result' && <CleanupResult result={phase.result} onFinish={finish} />}
      {phase.kind === 'failed' && (
        <div className="agent-alert cleanup-alert" role="alert">
          <span>
            {phase.refusal !== undefined
              ? t(`agents.warning.${phase.refusal.rule}`, { path: redactSecrets(phase.refusal.path) })
              : phase.folder !== undefined
                ? folderProblemText(t, phase.folder, phase.code)
                : t('agents.cleanup.failed', { code: redactSecrets(phase.code) })}
          </span>
          <button type="button" className="text-button" onClick={flow.retry}>
            {t(phase.preview === null ? 'agents.cleanup.retryPreview' : 'agents.cleanup.retryWrite')}
          </button>
        </div>
      )}
      {phase.kind === 'repreview-required' && (
        <div className="agent-alert cleanup-alert" role="alert">
          <span>
            {phase.code === 'PREVIEW_STALE'
              ? t('agents.cleanup.stale')
              : t('agents.cleanup.ambiguous', { code: redactSecrets(phase.code) })}
          </span>
          <button type="button" className="text-button" onClick={flow.repreview}>
            {t('agents.cleanup.repreview')}
          </button>
        </div>
      )}
      {preview !== null && (
        <div className="preview-layout cleanup-preview-layout">
          <div className="preview-main">
            {(removed.length > 0 || restored.length > 0 || keptPaths(preview).length > 0) && (
              <section className="preview-agent">
                {/* Each heading only with the settings under it. */}
                {removed.length > 0 && (
                  <>
                    <div className="preview-agent__heading">
                      <h4>{t('agents.cleanup.removedPaths')}</h4>
                    </div>
                    <PathList className="cleanup-removed-paths" paths={removed} />
                  </>
                )}
                {restored.length > 0 && (
                  <>
                    <h4>{t('agents.cleanup.restoredPaths')}</h4>
                    <PathList className="cleanup-removed-paths cleanup-restored-paths" paths={restored} />
                  </>
                )}
                <KeptPaths paths={keptPaths(preview)} />
              </section>
            )}
            <EffectsSection heading={t('agents.cleanup.fileEffects')} owner={preview} />
          </div>
          {/* Narrow, only the button stays in view over the planned content: the boundary
              goes with the page, so the content beneath can be read. */}
          <aside className="approval-rail cleanup-approval-rail">
            <div className="approval-boundary">
              <p className="overline">{t('agents.approvalBoundary')}</p>
              <h4>{t('agents.cleanup.review')}</h4>
              <RetentionNotes preview={preview} />
              {preview.managed_config_drift === true && (
                <div className="cleanup-drift">
                  <label className="approval-check cleanup-drift-approval">
                    <input
                      type="checkbox"
                      checked={phase.kind !== 'previewing' || phase.driftApproved}
                      disabled={phase.kind !== 'previewing'}
                      aria-describedby={driftText === null ? undefined : 'cleanup-drift-changed'}
                      onChange={(event) => flow.setDriftApproved(event.target.checked)}
                    />
                    {t('agents.cleanup.approveDrift')}
                  </label>
                  {driftText !== null && (
                    <p id="cleanup-drift-changed" className="cleanup-drift-changed">
                      {driftText}
                    </p>
                  )}
                </div>
              )}
            </div>
            {(phase.kind === 'previewing' || phase.kind === 'writing') && (
              <div className="approval-action">
                <button
                  type="button"
                  className="control-button control-button--danger"
                  disabled={!flow.canWrite || busy}
                  onClick={flow.write}
                >
                  {t(phase.kind === 'writing' ? 'agents.cleanup.writing' : 'agents.cleanup.write')}
                </button>
              </div>
            )}
          </aside>
        </div>
      )}
    </section>
  );
}

function listedPaths(list: readonly string[] | null | undefined): readonly string[] {
  return Array.isArray(list) ? list.filter((path): path is string => typeof path === 'string') : [];
}

function PathList({ className, paths }: { readonly className: string; readonly paths: readonly string[] }) {
  return (
    <ul className={className}>
      {paths.map((path) => (
        <li key={path}>
          <code>{redactSecrets(path)}</code>
        </li>
      ))}
    </ul>
  );
}

// What the cleanup does to the Agent's authentication, each sentence naming the settings it
// speaks of: what it takes out, what it gives back and what of the user's it leaves; then
// what it leaves in any case.
function RetentionNotes({ preview }: { readonly preview: CleanupPreview }) {
  const { t } = useLanguage();
  const auth = authenticationChanges(preview);
  const deleted = backupsDeleted(preview.files ?? []);
  const kept = earlierBackupsKeptOf(preview.files ?? []);
  const line = (className: string, key: string, paths: readonly string[]) =>
    paths.length > 0 && <li className={className}>{t(key, { paths: paths.map(redactSecrets).join(', ') })}</li>;
  return (
    <ul className="cleanup-retention-notes">
      {line('cleanup-auth-removed', 'agents.cleanup.authRemoved', auth.removed)}
      {line('cleanup-auth-restored', 'agents.cleanup.authRestored', auth.restored)}
      {line('cleanup-auth-kept', 'agents.cleanup.authKept', auth.kept)}
      <li>{t('agents.cleanup.ownSettingsStay')}</li>
      <li>{t('agents.cleanup.globalKeyRetained')}</li>
      {deleted.length > 0 && (
        <li className="cleanup-backups-deleted">
          {t('agents.cleanup.backupsDeleted', { backups: deleted.map(redactSecrets).join(', ') })}
        </li>
      )}
      {kept.length > 0 && deleted.length > 0 ? (
        <li>{t('agents.cleanup.backupsRetainedOthers', { backups: kept.map(redactSecrets).join(', ') })}</li>
      ) : kept.length > 0 ? (
        <li>{t('agents.cleanup.backupsRetained')}</li>
      ) : (
        (preview.files ?? []).some((effect) => effect.backup_required === true) && (
          <li>{t('agents.cleanup.backupsRetainedNew')}</li>
        )
      )}
    </ul>
  );
}

// Whether backups earlier writes took of the files stay: the engine says so on each file
// whose backups it does not delete with the ones that hold only what our writes wrote.
function earlierBackupsKept(effects: readonly FileEffect[]): boolean {
  return earlierBackupsKeptOf(effects).length > 0;
}

// The backups' names (patterns) the engine says stay, as the file cards say them.
function earlierBackupsKeptOf(effects: readonly FileEffect[]): readonly string[] {
  return warningParams(effects, 'earlier_backups_kept', 'backup');
}

// The backups the engine says go with the cleanup, holding nothing of the user's.
function backupsDeleted(effects: readonly FileEffect[]): readonly string[] {
  return warningParams(effects, 'backups_ours_alone', 'backups').flatMap((names) =>
    names.split(', ').filter((name) => name !== ''),
  );
}

function warningParams(effects: readonly FileEffect[], code: string, param: string): readonly string[] {
  const found: string[] = [];
  for (const effect of effects) {
    for (const warning of effectWarnings(effect) ?? []) {
      const value = warning.code === code ? warning.params[param] : undefined;
      if (value !== undefined && !found.includes(value)) found.push(value);
    }
  }
  return found;
}

// Under the drift approval: what changed since our last write, as far as the preview says.
function driftChangeText(t: Translate, preview: CleanupPreview): string | null {
  const change = driftChange(preview);
  if (change === null) return null;
  const names = change.paths.map(redactSecrets);
  if (change.kind === 'settings') return t('agents.cleanup.driftChangedSettings', { paths: names.join(', ') });
  if (names.length === 1) return t('agents.cleanup.driftChangedFile', { file: names[0] });
  return t('agents.cleanup.driftChangedFiles', { files: names.join(', ') });
}

// The managed settings the user changed since the last write: they stay, and why.
function KeptPaths({ paths }: { readonly paths: readonly string[] }) {
  const { t } = useLanguage();
  if (paths.length === 0) return null;
  return (
    <div className="cleanup-kept">
      <h4>{t('agents.cleanup.keptPaths')}</h4>
      <p>{t('agents.cleanup.keptWhy')}</p>
      <PathList className="cleanup-removed-paths cleanup-kept-paths" paths={paths} />
    </div>
  );
}

function completeNote(kept: boolean, earlier: boolean): string {
  if (earlier) return kept ? 'agents.cleanup.completeNote' : 'agents.cleanup.completeNoteNone';
  return kept ? 'agents.cleanup.completeNoteOnly' : 'agents.cleanup.completeNoteNothing';
}

function CleanupResult({ result, onFinish }: { readonly result: AgentWriteResult; readonly onFinish: () => void }) {
  const { t } = useLanguage();
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    heading.current?.focus();
  }, []);
  // Only the backups the result names remain; a file deleted as ours alone left none.
  const kept = result.agents.some((entry) => (entry.backups ?? []).length > 0);
  const deletedBackups = result.agents.flatMap((entry) => listedPaths(entry.deleted_backups));
  const withoutBackup = (result.planned_effects ?? []).filter(
    (effect) => effect.operation === 'delete' && effect.backup_required !== true && noBackupReason(effect) !== undefined,
  );
  return (
    <div className="agent-results cleanup-results">
      <div className="result-banner" role="status">
        <small>{t('agents.cleanup.completeOverline')}</small>
        <h3 ref={heading} tabIndex={-1}>
          {t('agents.cleanup.complete')}
        </h3>
        <p>{t(completeNote(kept, earlierBackupsKept(result.planned_effects ?? [])))}</p>
        {deletedBackups.length > 0 && (
          <p className="cleanup-deleted-backups">
            {t('agents.cleanup.deletedBackups', { backups: deletedBackups.map(redactSecrets).join(', ') })}
          </p>
        )}
        <KeptPaths paths={result.kept_paths ?? []} />
        {withoutBackup.map((effect) => (
          <p key={effect.path} className="cleanup-deleted-without-backup">
            {t('agents.cleanup.deletedWithoutBackup', { path: redactSecrets(effect.path ?? '') })}
          </p>
        ))}
      </div>
      <ResultGrid result={result} cleanup />
      <StateEffects owner={result} />
      <button type="button" className="control-button" onClick={onFinish}>
        {t('agents.cleanup.finish')}
      </button>
    </div>
  );
}
