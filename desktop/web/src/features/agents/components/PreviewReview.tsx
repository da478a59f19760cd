import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { WithAddresses } from '@/components/Address';
import { keepFocusBetween } from '@/components/dialogKeys';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import { redactSecrets } from '@/lib/validation/redaction';
import { checkAgentPreview, driftedFiles, type AgentPreview, type AgentTarget, type AgentWriteResult } from '../agentRules';
import type { WriteApprovals } from '../agentConfigFlow';
import { ApprovalExits } from './ApprovalExits';
import { agentName, EffectsSection, ResultGrid, StateEffects } from './FileEffectCard';

export interface PreviewReviewProps {
  readonly target: AgentTarget;
  readonly preview?: AgentPreview | null;
  readonly result?: AgentWriteResult | null;
  readonly busy: boolean;
  readonly onBack?: () => void;
  readonly onWrite?: (approvals: WriteApprovals) => void;
  readonly onCancel?: () => void;
  readonly onFinish: () => void;
}

// A fresh view (and fresh approvals) for every distinct preview and result.
export function PreviewReview(props: PreviewReviewProps) {
  const { target, preview, result } = props;
  if (result != null) {
    return <ResultView key={`${target.agent}:${result.transaction_id ?? ''}`} {...props} result={result} />;
  }
  if (preview != null) {
    return (
      <PreviewView
        key={`${target.agent}:${target.mode}:${preview.revision_token ?? ''}`}
        {...props}
        preview={preview}
      />
    );
  }
  return null;
}

function ResultView({ target, result, busy, onFinish }: PreviewReviewProps & { readonly result: AgentWriteResult }) {
  const { t } = useLanguage();
  return (
    <div className="agent-results">
      <div className="result-banner">
        <small>{t('agents.transactionComplete')}</small>
        <h3>{t('agents.resultHeading')}</h3>
      </div>
      <ResultGrid result={result} rebuild={target.mode === 'rebuild'} />
      <StateEffects owner={result} />
      <button type="button" className="control-button" disabled={busy} onClick={onFinish}>
        {t('agents.panel.continueEditing')}
      </button>
    </div>
  );
}

function PreviewView({
  target,
  preview,
  busy,
  onBack,
  onWrite,
  onCancel,
}: PreviewReviewProps & { readonly preview: AgentPreview }) {
  const { t } = useLanguage();
  const [driftApproved, setDriftApproved] = useState(false);
  const [codexApproved, setCodexApproved] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const writeButton = useRef<HTMLButtonElement>(null);
  const valid = checkAgentPreview(preview, target);
  const needsDrift = (preview.drifted_agents ?? []).length > 0;
  const changed = driftedFiles(preview).map(redactSecrets);
  const needsCodex = preview.requires_codex_auth_approval === true;
  const collisions = preview.managed_collisions ?? [];
  // The box asks only for what there is to approve: no heading stands over nothing.
  const asks = needsDrift || needsCodex || collisions.length > 0;
  const collisionList =
    collisions.length > 0 ? (
      <ul id="preview-drift-collisions" className="preview-collisions">
        {collisions.map((collision, index) => (
          <li key={index} className="collision">
            {t('agents.collision', { agent: agentName(collision.agent) })} <code>{redactSecrets(collision.path ?? '')}</code>
          </li>
        ))}
      </ul>
    ) : null;
  const described = [changed.length > 0 ? 'preview-drift-changed' : '', collisions.length > 0 ? 'preview-drift-collisions' : '']
    .filter((id) => id !== '')
    .join(' ');
  const canWrite = !busy && valid && (!needsDrift || driftApproved) && (!needsCodex || codexApproved);

  const send = (rebuild: boolean) =>
    onWrite?.({ managedOverwrite: driftApproved, codexAuthChange: codexApproved, rebuild: rebuild ? [target.agent] : [] });

  const onWritePress = () => {
    if (!canWrite) return;
    if (target.mode === 'rebuild') setConfirming(true);
    else send(false);
  };
  const closeDialog = () => {
    setConfirming(false);
    writeButton.current?.focus();
  };

  return (
    <div className="preview-layout">
      <div className="preview-main">
        <section className="preview-agent">
          <div className="preview-agent__heading">
            <h4>{t('agents.fragments')}</h4>
          </div>
          {(preview.fragments ?? []).map((fragment, index) => (
            <article key={index} className="fragment-card">
              <strong>
                {agentName(fragment.agent)} / {redactSecrets(fragment.role ?? '')}
              </strong>
              <code>{redactSecrets(fragment.path ?? '')}</code>
              <pre>
                <WithAddresses text={redactSecrets(fragment.content ?? '')} />
              </pre>
            </article>
          ))}
        </section>
        <EffectsSection heading={t('agents.effects')} owner={preview} />
      </div>
      {/* Narrow, only the write button stays in view over the fragments: the boundary goes
          with the page, so the fragments beneath can be read. */}
      <aside className="approval-rail">
        {asks && (
          <div className="approval-boundary">
            <p className="overline">{t('agents.approvalBoundary')}</p>
            <h4>{t('agents.reviewScope')}</h4>
            {needsDrift ? (
              <div className="preview-drift">
                <label className="approval-check">
                  <input
                    type="checkbox"
                    checked={driftApproved}
                    aria-describedby={described === '' ? undefined : described}
                    onChange={(event) => setDriftApproved(event.target.checked)}
                  />
                  {t('agents.approveDrift')}
                </label>
                {changed.length > 0 && (
                  <p id="preview-drift-changed" className="preview-drift-changed">
                    {changed.length === 1
                      ? t('agents.driftChangedFile', { file: changed[0] })
                      : t('agents.driftChangedFiles', { files: changed.join(', ') })}
                  </p>
                )}
                {collisionList}
              </div>
            ) : (
              collisionList
            )}
            {needsCodex && (
              <label className="approval-check">
                <input type="checkbox" checked={codexApproved} onChange={(event) => setCodexApproved(event.target.checked)} />
                {t('agents.approveCodexAuth')}
              </label>
            )}
          </div>
        )}
        <div className="approval-action">
          <button ref={writeButton} type="button" className="control-button" disabled={!canWrite} onClick={onWritePress}>
            {t('agents.write')}
          </button>
        </div>
        <ApprovalExits onBack={onBack} onCancel={onCancel} />
      </aside>
      {confirming && valid && (
        <RebuildDialog
          agent={agentName(target.agent)}
          busy={busy}
          onCancel={closeDialog}
          onConfirm={() => {
            setConfirming(false);
            send(true);
          }}
        />
      )}
    </div>
  );
}

function RebuildDialog({
  agent,
  busy,
  onCancel,
  onConfirm,
}: {
  readonly agent: string;
  readonly busy: boolean;
  readonly onCancel: () => void;
  readonly onConfirm: () => void;
}) {
  const { t } = useLanguage();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const keys = keepFocusBetween(cancelRef, confirmRef);
  const latest = useRef({ busy, onCancel });
  latest.current = { busy, onCancel };

  useEffect(() => {
    cancelRef.current?.focus();
    const listener = (event: globalThis.KeyboardEvent) => {
      if (event.key === 'Escape' && !latest.current.busy) {
        event.preventDefault();
        latest.current.onCancel();
      }
    };
    window.addEventListener('keydown', listener);
    return () => window.removeEventListener('keydown', listener);
  }, []);

  const onBackdrop = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget && !busy) onCancel();
  };

  return (
    <div className="dialog-backdrop" onMouseDown={onBackdrop}>
      <div
        className="danger-dialog rebuild-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="rebuild-dialog-title"
        aria-describedby="rebuild-dialog-warning"
      >
        <p className="overline">{t('agents.rebuildConfirm.overline')}</p>
        <h2 id="rebuild-dialog-title">{t('agents.rebuildConfirm.title')}</h2>
        <p>{t('agents.rebuildConfirm.description')}</p>
        <ul className="rebuild-dialog__agents">
          <li>{agent}</li>
        </ul>
        <p id="rebuild-dialog-warning" className="danger-dialog__warning">
          {t('agents.recovery.warning')}
        </p>
        <div className="danger-dialog__actions">
          <button
            ref={cancelRef}
            type="button"
            className="text-button"
            disabled={busy}
            onClick={onCancel}
            onKeyDown={keys.onCancelKeyDown}
          >
            {t('agents.rebuildConfirm.cancel')}
          </button>
          <button
            ref={confirmRef}
            type="button"
            className="control-button control-button--danger"
            disabled={busy}
            onClick={onConfirm}
            onKeyDown={keys.onConfirmKeyDown}
          >
            {t('agents.rebuildConfirm.confirm')}
          </button>
        </div>
      </div>
    </div>
  );
}
