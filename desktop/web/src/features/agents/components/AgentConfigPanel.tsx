import { useEffect, useRef, useState } from 'react';
import { AGENT_DISPLAY_NAMES } from '@/lib/agents';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import { failureDetail } from '@/lib/bridge/failure';
import { fileFailureText } from '@/lib/fileFailureText';
import type { AgentDetect, AgentId } from '@/lib/bridge/types';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import { redactSecrets } from '@/lib/validation/redaction';
import type { FolderProblem } from '@/lib/bridge/failure';
import { BUSY_PHASES, isTransferIssue, operationsOf, type FlowIssue, type FlowPhase, type FlowState } from '../agentConfigFlow';
import { agentStateOf, classifyAgent, collectLinkTargets, collectRecoveryReasons } from '../agentRules';
import { draftProblemText } from '../draftProblemText';
import { configRuleText } from '../configRuleText';
import { useAgentConfigFlow } from '../useAgentConfigFlow';
import { ModelConfigEditor, type ModelConfigEditorHandle } from './ModelConfigEditor';
import { PlannedContent } from './PlannedContent';
import { PreviewReview } from './PreviewReview';
import { recoveryReasonKey } from './recoveryTexts';
import { folderProblemText } from './folderProblemText';

export interface GuardState {
  readonly dirty: boolean;
  readonly busy: boolean;
}

export interface AgentConfigPanelProps {
  readonly api: DesktopApi;
  readonly agent: AgentId;
  readonly onBack: () => void;
  readonly onGoToApiKeys: () => void;
  readonly onRetry: () => void;
  readonly onReloaded: (detection: AgentDetect) => void;
  readonly onGuardState: (state: GuardState) => void;
  readonly onDirtyChange?: (dirty: boolean) => void;
}

const STEPS = ['discover', 'configure', 'preview', 'write', 'result'] as const;

export function currentStep(state: FlowState): (typeof STEPS)[number] {
  const kind = state.phase.kind;
  if (kind === 'writing' || kind === 'reloading') return 'write';
  if (state.result !== null || kind === 'reload-failed') return 'result';
  if (kind === 'loading') return 'discover';
  if (kind === 'preview-loading' || kind === 'previewing') return 'preview';
  return 'configure';
}

function progressKey(phase: FlowPhase): string {
  switch (phase.kind) {
    case 'preview-loading':
      return 'agents.panel.previewLoading';
    case 'writing':
      return 'agents.executing';
    case 'reloading':
      return 'agents.panel.reloading';
    default:
      return 'agents.discovering';
  }
}

function readonlyCode(phase: FlowPhase): string | null {
  if (phase.kind !== 'readonly') return null;
  return 'code' in phase.reason ? phase.reason.code : null;
}

function readonlyFolder(phase: FlowPhase): FolderProblem | null {
  if (phase.kind !== 'readonly' || phase.reason.kind !== 'catalog') return null;
  return phase.reason.folder ?? null;
}

export function AgentConfigPanel({
  api,
  agent,
  onBack,
  onGoToApiKeys,
  onRetry,
  onReloaded,
  onGuardState,
  onDirtyChange,
}: AgentConfigPanelProps) {
  const { t } = useLanguage();
  const [dirty, setDirty] = useState(false);
  const { flow, state } = useAgentConfigFlow(api, agent, setDirty);
  const { phase, target, discovery, config, preview, result, issue, draftState, detection, view } = state;
  const editor = useRef<ModelConfigEditorHandle>(null);
  const editorBox = useRef<HTMLDivElement>(null);
  const previewHeading = useRef<HTMLHeadingElement>(null);
  const [counter, setCounter] = useState(0);
  // A draft's problems are shown once the user has changed it or asked for a preview.
  const [hintsShown, setHintsShown] = useState(false);
  const bump = () => setCounter((value) => value + 1);
  const focusEditorAfterResult = useRef(false);
  const rewrittenId = useRef<string | null>(null);
  const reportedId = useRef<string | null>(null);
  const seenFlowId = useRef<string | null>(null);

  // What an import or an export said is shown beside its button, where the user is looking;
  // every other issue heads the rail.
  const transferIssue = issue !== null && isTransferIssue(issue) ? issue : null;
  const railIssue = transferIssue === null ? issue : null;
  const transferNotice = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    transferNotice.current?.scrollIntoView?.({ block: 'nearest' });
  }, [transferIssue]);

  const busy = BUSY_PHASES.has(phase.kind);
  const operations = operationsOf(phase, flow?.activeFlowId != null);
  const editorShown = target !== null && discovery !== null && config !== null;
  const processing = phase.kind === 'loading' || busy;
  const idleCard = phase.kind === 'editing' && result === null;
  const previewShown = phase.kind === 'previewing' && target !== null;
  const resultShown = result !== null && target !== null;
  const railShown =
    railIssue !== null ||
    resultShown ||
    previewShown ||
    idleCard ||
    phase.kind === 'readonly' ||
    phase.kind === 'blocked-dirty' ||
    phase.kind === 'reload-failed' ||
    (processing && editorShown);
  const statusLayout = processing && !editorShown && !railShown;
  const code = readonlyCode(phase);
  const folder = readonlyFolder(phase);
  const apiKeyCase =
    phase.kind === 'readonly' &&
    (phase.reason.kind === 'credential' || (code !== null && (code.startsWith('CREDENTIAL_') || code === 'MODEL_AUTH_FAILED')));
  const resetToken = counter + (preview !== null ? 100_000 : 0) + (result !== null ? 1_000_000 : 0);

  const guardReport = useRef(onGuardState);
  guardReport.current = onGuardState;
  const dirtyReport = useRef(onDirtyChange);
  dirtyReport.current = onDirtyChange;
  // The planned content of a linked file can be neither edited nor written: leaving it has
  // no changes to ask about.
  const plannedShown = phase.kind === 'previewing' && target !== null && view;
  useEffect(() => {
    guardReport.current({ dirty: dirty && !plannedShown, busy });
    dirtyReport.current?.(dirty);
  }, [dirty, busy, plannedShown]);

  // A new flow id over a clean draft re-derives the editor's texts.
  const flowId = discovery?.flow_id ?? null;
  useEffect(() => {
    if (flowId === null) return;
    if (seenFlowId.current !== null && seenFlowId.current !== flowId && !dirty) bump();
    seenFlowId.current = flowId;
  }, [flowId, dirty]);

  useEffect(() => {
    if (phase.kind === 'previewing' && window.matchMedia?.('(max-width: 900px)').matches) {
      previewHeading.current?.focus();
    }
  }, [phase.kind]);

  useEffect(() => {
    if (result === null && focusEditorAfterResult.current) {
      focusEditorAfterResult.current = false;
      editorBox.current?.focus();
    }
  }, [result]);

  // Tell the section once the files were rewritten, so its overview shows the new state.
  useEffect(() => {
    const entry = result?.agents.find((candidate) => candidate.agent === agent && candidate.success === true);
    if (entry !== undefined && typeof result?.transaction_id === 'string') rewrittenId.current = result.transaction_id;
    const pending = rewrittenId.current;
    if (phase.kind === 'editing' && detection !== null && pending !== null && pending !== reportedId.current) {
      reportedId.current = pending;
      rewrittenId.current = null;
      onReloaded(detection);
    }
  }, [result, phase.kind, detection, agent, onReloaded]);

  const takeSnapshot = (): boolean => {
    const snapshot = editor.current?.getSnapshot();
    if (snapshot === undefined || flow === null) return false;
    flow.setConfig(snapshot.config);
    flow.setDraftState({ error: snapshot.error, hasLocalDraft: snapshot.hasLocalDraft });
    return snapshot.error === '';
  };
  const onPreview = () => {
    setHintsShown(true);
    if (takeSnapshot()) void flow?.generatePreview();
  };
  const onExport = () => {
    if (takeSnapshot()) void flow?.exportConfig();
  };
  // The editor takes the imported draft afresh; nothing else changes it.
  const onImport = () => {
    void flow?.importConfig().then((imported) => {
      if (imported) bump();
    });
  };

  const name = AGENT_DISPLAY_NAMES[agent];
  const step = currentStep(state);
  const entry = agentStateOf(detection, agent);
  const sourceKey =
    state.source === 'existing'
      ? 'agents.source.existing'
      : state.source === 'preset'
        ? 'agents.source.preset'
        : state.source === 'imported'
          ? 'agents.panel.importedSource'
          : null;

  const before = (
    <>
      {sourceKey !== null && (
        <p className="source-note" role="note">
          {t('agents.initializationSource', { agent: name, source: t(sourceKey) })}
        </p>
      )}
      {target?.mode === 'rebuild' && (
        <p className="drift-note" role="alert">
          {t('agents.recovery.guidance.eligible')} {t('agents.recovery.warning')}
        </p>
      )}
      {phase.kind === 'editing' && phase.refresh.kind === 'failed' && (
        <p className="drift-note" role="alert">
          {t('agents.panel.refreshFailed', { code: redactSecrets(phase.refresh.code) })}
          {phase.refresh.folder !== undefined && ` ${folderProblemText(t, phase.refresh.folder, phase.refresh.code)}`}
        </p>
      )}
      {phase.kind === 'editing' && phase.refresh.kind === 'conflict' && (
        <div className="agent-panel__conflict" role="alert">
          <p>{t('agents.panel.refreshConflict')}</p>
          <button type="button" className="text-button" onClick={() => flow?.resolveConflict('preserve')}>
            {t('agents.panel.keepDraft')}
          </button>
          <button
            type="button"
            className="control-button control-button--danger"
            onClick={() => {
              flow?.resolveConflict('discard');
              bump();
            }}
          >
            {t('agents.panel.discard')}
          </button>
        </div>
      )}
    </>
  );

  const issueText = (shown: FlowIssue): string => {
    if (shown.kind === 'success') return t('agents.panel.writeComplete');
    if (shown.kind === 'imported') return t('agents.panel.importedFrom', { file: redactSecrets(shown.file) });
    if (shown.kind === 'exported') return t('agents.panel.exportedTo', { path: redactSecrets(shown.path) });
    if (shown.code === 'AGENT_OPERATION_BUSY') return t('agents.panel.busy');
    if (shown.folder !== undefined) return folderProblemText(t, shown.folder, shown.code);
    // A transfer's failure says which transfer failed and why: the page's words for a file
    // it refused itself, for the chosen file that could not be read or written and for the
    // rule the document broke, else the code with the native message.
    if (shown.from !== undefined && shown.code === 'IMPORT_INVALID') return t('agents.panel.importInvalid', { agent: name });
    if (shown.from !== undefined && shown.rule?.rule === 'agent_scope') return t('agents.panel.importInvalid', { agent: name });
    const because = shown.from === 'import' ? 'agents.panel.importFailedBecause' : 'agents.panel.exportFailedBecause';
    if (shown.from !== undefined && shown.file !== undefined) {
      const file = fileFailureText(shown.file, shown.from === 'import' ? 'read' : 'write');
      return t(because, { reason: t(file.key, file.params) });
    }
    if (shown.from !== undefined && shown.rule !== undefined) return t(because, { reason: configRuleText(t, shown.rule) });
    if (shown.from !== undefined) {
      return t(shown.from === 'import' ? 'agents.panel.importFailed' : 'agents.panel.exportFailed', {
        detail: failureDetail(shown.code, shown.message ?? ''),
      });
    }
    return t('agents.panel.operationFailed', { code: redactSecrets(shown.code) });
  };
  const transferDone = transferIssue !== null && transferIssue.kind !== 'operation';
  const transferLine =
    transferIssue === null ? null : (
      <p
        ref={transferNotice}
        className={`agent-alert agent-panel__notice agent-panel__notice--${transferDone ? 'success' : 'operation'} agent-panel__export-notice`}
        role={transferDone ? 'status' : 'alert'}
      >
        {issueText(transferIssue)}
      </p>
    );

  const checking = phase.kind === 'editing' && phase.refresh.kind === 'checking';
  const after =
    phase.kind === 'editing' ? (
      <>
        <div className="config-actions agent-panel__actions">
          <button type="button" className="text-button" disabled={!operations.import} onClick={onImport}>
            {t('agents.importConfig')}
          </button>
          <button
            type="button"
            className="text-button"
            disabled={!operations.export || draftState.error !== ''}
            onClick={onExport}
          >
            {t('agents.exportConfig')}
          </button>
          <button type="button" className="text-button" disabled={checking} onClick={() => void flow?.refresh()}>
            {t(checking ? 'agents.overview.refreshing' : 'agents.overview.refresh')}
          </button>
          <button type="button" className="text-button" onClick={onBack}>
            {t('agents.panel.back')}
          </button>
        </div>
        {transferLine}
        {hintsShown && draftState.error !== '' && (
          <p className="validation-path" role="alert">
            {draftProblemText(t, draftState.error)}
          </p>
        )}
      </>
    ) : null;

  const reasons = entry === null ? [] : collectRecoveryReasons(entry);

  return (
    <section
      className="agent-panel agents-workbench"
      aria-labelledby="agent-panel-heading"
      data-phase={phase.kind}
      data-busy={busy ? 'true' : 'false'}
      aria-busy={busy}
    >
      <header className="agents-workbench__header agent-panel__header">
        <div>
          <p className="overline">{t('agents.overline')}</p>
          <h2 id="agent-panel-heading">{name}</h2>
        </div>
        <button type="button" className="text-button" onClick={onBack}>
          {t('agents.panel.back')}
        </button>
      </header>
      <ol className="agent-phase-rail" aria-label={t('agents.panel.previewSteps')}>
        {STEPS.map((each) => (
          <li key={each} className={each === step ? 'is-current' : undefined}>
            {t(`agents.stage.${each}`)}
          </li>
        ))}
      </ol>
      <div className={statusLayout ? 'agent-panel__workspace agent-panel__workspace--status' : 'agent-panel__workspace'}>
        {editorShown && target !== null && discovery !== null && config !== null && (
          <div className="agent-panel__editor" ref={editorBox} tabIndex={-1}>
            <ModelConfigEditor
              ref={editor}
              target={target}
              models={discovery.models ?? []}
              config={config}
              disabled={!operations.edit}
              resetToken={resetToken}
              before={before}
              after={after}
              onChange={(next) => {
                setHintsShown(true);
                flow?.setConfig(next);
              }}
              onDraftState={(next) => flow?.setDraftState(next)}
            />
          </div>
        )}
        {processing && !editorShown && (
          <div className="processing-stage agent-panel__processing" role="status">
            <h3>{t(progressKey(phase))}</h3>
          </div>
        )}
        {railShown && (
          <aside className="agent-panel__rail" aria-live="polite">
            {railIssue !== null && (
              <p
                className={`agent-alert agent-panel__notice agent-panel__notice--${railIssue.kind}`}
                role={railIssue.kind === 'success' ? 'status' : 'alert'}
              >
                {issueText(railIssue)}
              </p>
            )}
            {processing && editorShown && (
              <div className="processing-stage agent-panel__processing" role="status">
                <h3>{t(progressKey(phase))}</h3>
              </div>
            )}
            {resultShown && target !== null && (
              <PreviewReview
                target={target}
                result={result}
                busy={busy}
                onFinish={() => {
                  focusEditorAfterResult.current = true;
                  flow?.dismissResult();
                }}
              />
            )}
            {previewShown && target !== null && view && preview !== null && (
              <div className="agent-panel__preview">
                <h3 ref={previewHeading} tabIndex={-1}>
                  {t('agents.linked.heading')}
                </h3>
                <PlannedContent
                  api={api}
                  preview={preview}
                  linkTargets={entry === null ? [] : collectLinkTargets(entry)}
                  onBack={() => flow?.returnToEditing()}
                  onCancel={onBack}
                />
              </div>
            )}
            {previewShown && target !== null && !view && (
              <div className="agent-panel__preview">
                <h3 ref={previewHeading} tabIndex={-1}>
                  {t('agents.reviewScope')}
                </h3>
                <PreviewReview
                  target={target}
                  preview={preview}
                  busy={false}
                  onWrite={(approvals) => void flow?.write(approvals)}
                  onBack={() => flow?.returnToEditing()}
                  onCancel={onBack}
                  onFinish={() => flow?.dismissResult()}
                />
              </div>
            )}
            {idleCard && (
              <div className="agent-panel__state agent-panel__state--idle" role="status">
                <p className="overline">{t('agents.panel.status')}</p>
                <strong>{t(dirty ? 'agents.panel.unsaved' : 'agents.panel.ready')}</strong>
                {view && entry !== null ? (
                  collectLinkTargets(entry).map((link) => (
                    <p key={link} className="agent-card__link-note">
                      {t('agents.card.linkTarget', { target: redactSecrets(link) })}
                    </p>
                  ))
                ) : (
                  <p>{t('agents.panel.previewSteps')}</p>
                )}
                <button
                  type="button"
                  className="control-button"
                  disabled={!operations.preview || (hintsShown && draftState.error !== '')}
                  onClick={onPreview}
                >
                  {t(view ? 'agents.linked.show' : 'agents.generatePreview')}
                </button>
              </div>
            )}
            {phase.kind === 'readonly' && (
              <div className="agent-panel__state" role="alert">
                <p>{t('agents.panel.readonly')}</p>
                {entry !== null && (
                  <dl className="agent-panel__metadata">
                    <dt>{t('agents.effect.path')}</dt>
                    <dd>
                      <code>{redactSecrets(entry.path ?? '')}</code>
                    </dd>
                    <dt>{t('agents.format')}</dt>
                    <dd>{redactSecrets(entry.format ?? '')}</dd>
                    <dt>{t('agents.exists')}</dt>
                    <dd>{t(entry.exists === true ? 'agents.exists' : 'agents.pendingCreate')}</dd>
                    <dt>{t('agents.panel.configurationState')}</dt>
                    <dd>{t(`agents.configuration.${classifyAgent(entry).state}`)}</dd>
                    <dt>{t('agents.permission')}</dt>
                    <dd>{t(entry.writable === true ? 'agents.writable' : 'agents.configuration.readonly')}</dd>
                  </dl>
                )}
                {reasons.length > 0 && (
                  <ul className="agent-recovery-reasons">
                    {reasons.map((reason) => (
                      <li key={reason}>{t(recoveryReasonKey(reason))}</li>
                    ))}
                  </ul>
                )}
                {entry !== null &&
                  collectLinkTargets(entry).map((target) => (
                    <p key={target} className="agent-card__link-note">
                      {t('agents.card.linkTarget', { target: redactSecrets(target) })}
                    </p>
                  ))}
                {code !== null && (
                  <p>
                    {code === 'AGENT_OPERATION_BUSY'
                      ? t('agents.panel.busy')
                      : folder !== null
                        ? folderProblemText(t, folder, code)
                        : t('agents.panel.operationFailed', { code: redactSecrets(code) })}
                  </p>
                )}
                <button type="button" className="control-button" onClick={apiKeyCase ? onGoToApiKeys : onRetry}>
                  {t(apiKeyCase ? 'agents.issue.toApiKeys' : 'agents.panel.retry')}
                </button>
                <button type="button" className="text-button" onClick={onBack}>
                  {t('agents.panel.back')}
                </button>
              </div>
            )}
            {phase.kind === 'blocked-dirty' && (
              <div className="agent-panel__state" role="alert">
                <p>{t('agents.panel.blockedDirty')}</p>
                {phase.errorCode !== null && (
                  <p>
                    {phase.errorFolder !== undefined
                      ? folderProblemText(t, phase.errorFolder, phase.errorCode)
                      : t('agents.panel.operationFailed', { code: redactSecrets(phase.errorCode) })}
                  </p>
                )}
                <div className="config-actions">
                  <button
                    type="button"
                    className="text-button"
                    disabled={!operations.export}
                    onClick={() => void flow?.exportConfig()}
                  >
                    {t('agents.exportConfig')}
                  </button>
                  <button type="button" className="text-button" onClick={() => void flow?.retryBlockedDraft()}>
                    {t('agents.panel.retry')}
                  </button>
                  <button
                    type="button"
                    className="control-button control-button--danger"
                    onClick={() => {
                      flow?.discardBlockedDraft();
                      bump();
                    }}
                  >
                    {t('agents.panel.discard')}
                  </button>
                </div>
                {transferLine}
              </div>
            )}
            {phase.kind === 'reload-failed' && (
              <div className="agent-panel__state" role="alert">
                <p>
                  {t('agents.panel.reloadFailed', { code: redactSecrets(phase.code) })}
                  {phase.folder !== undefined && ` ${folderProblemText(t, phase.folder, phase.code)}`}
                </p>
                <button type="button" className="control-button" onClick={() => void flow?.refresh()}>
                  {t('agents.panel.retry')}
                </button>
              </div>
            )}
          </aside>
        )}
      </div>
    </section>
  );
}
