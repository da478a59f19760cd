import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { keepFocusBetween } from '@/components/dialogKeys';
import { useEscapeKey } from '@/components/useEscapeKey';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import { readFailureCode } from '@/lib/bridge/failure';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import { isOccupantRecord } from '@/lib/validation/checks';
import {
  inspectionKey,
  OCCUPANT_ERROR_KEYS,
  OCCUPANT_REASON_KEYS,
  occupantErrorKind,
  supervisorGuidanceKey,
  supervisorStopCommand,
  type OccupantErrorKind,
  type OccupantRecord,
} from '../occupant';
import type { ObservationState } from '../routerState';
import type { RouterView } from '../routerView';

type Outcome = 'termination-ineffective' | 'replacement';
interface Context {
  readonly terminatedPid: number;
  readonly revision: number;
}

export interface OccupantRecoveryInputs {
  readonly api: DesktopApi;
  readonly state: string | undefined;
  readonly view: RouterView;
  readonly observation: ObservationState | null;
  readonly reoccupiedRevision: number;
  readonly configuredAddress: string | null;
  readonly startButton: RefObject<HTMLButtonElement | null>;
  readonly onTerminationStarted: () => void;
  readonly onTerminated: () => void;
}

// The occupant panel's state and actions; the panels draw from it.
export function useOccupantRecovery(inputs: OccupantRecoveryInputs) {
  const { api, state, view, observation, reoccupiedRevision } = inputs;
  const [record, setRecord] = useState<OccupantRecord | null>(null);
  const [errorKind, setErrorKind] = useState<OccupantErrorKind | null>(null);
  const [inspecting, setInspecting] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [terminating, setTerminating] = useState(false);
  // The last copy's outcome, with the command it copied: said under that command's row.
  const [copyResult, setCopyResult] = useState<{ readonly command: string; readonly copied: boolean } | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [focusRequest, setFocusRequest] = useState<{ target: 'start' | 'retry'; generation: number } | null>(null);
  const inspection = useRef(0);
  const copies = useRef(0);
  const lastKey = useRef<string | null>(null);
  const terminatedPid = useRef<number | null>(null);
  const focusGeneration = useRef(0);
  const retryButton = useRef<HTMLButtonElement>(null);
  const latest = useRef(inputs);
  latest.current = inputs;

  // Observation intake: a port seen free again ends the comparison.
  useEffect(() => {
    if (observation !== 'reoccupied') setOutcome(null);
    if (observation === 'released') terminatedPid.current = null;
  }, [observation, reoccupiedRevision]);

  const inspect = useCallback(
    async (context: Context | null) => {
      inspection.current += 1;
      const mine = inspection.current;
      copies.current += 1;
      setInspecting(true);
      setRecord(null);
      setErrorKind(null);
      setCopyResult(null);
      const counts = () => {
        const now = latest.current;
        return (
          inspection.current === mine &&
          now.state === 'unknown_occupant' &&
          (context === null || (now.observation === 'reoccupied' && now.reoccupiedRevision === context.revision))
        );
      };
      try {
        const answer: unknown = await api.inspectRouterOccupant();
        if (!counts()) return;
        const fields = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
        const expected = latest.current.configuredAddress ?? fields.listen_addr;
        if (isOccupantRecord(answer, expected)) {
          const accepted = answer as OccupantRecord;
          setRecord(accepted);
          if (context !== null) {
            setOutcome(accepted.pid === context.terminatedPid ? 'termination-ineffective' : 'replacement');
            terminatedPid.current = null;
          }
        } else {
          setErrorKind('unverifiable');
          if (context !== null) terminatedPid.current = null;
        }
      } catch (reason) {
        if (!counts()) return;
        setErrorKind(occupantErrorKind(readFailureCode(reason, '') || null));
        if (context !== null) terminatedPid.current = null;
      } finally {
        if (inspection.current === mine) setInspecting(false);
      }
    },
    [api],
  );

  const key = inspectionKey(state, observation, reoccupiedRevision);
  useEffect(() => {
    if (key === null) {
      lastKey.current = null;
      inspection.current += 1;
      copies.current += 1;
      setRecord(null);
      setErrorKind(null);
      setCopyResult(null);
      setInspecting(false);
      setDialogOpen(false);
      return;
    }
    if (key === lastKey.current) return;
    lastKey.current = key;
    const pid = terminatedPid.current;
    void inspect(observation === 'reoccupied' && pid !== null ? { terminatedPid: pid, revision: reoccupiedRevision } : null);
  }, [key, inspect, observation, reoccupiedRevision]);

  const requestFocus = (target: 'start' | 'retry') => {
    focusGeneration.current += 1;
    setFocusRequest({ target, generation: focusGeneration.current });
  };

  // A focus request waits until its target exists and can take the focus: checked after
  // every render, since the target appears or is enabled by renders of other state.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- runs after every render on purpose
  useLayoutEffect(() => {
    if (focusRequest === null) return;
    const target = focusRequest.target === 'start' ? latest.current.startButton.current : retryButton.current;
    if (target !== null && !target.disabled) {
      target.focus();
      setFocusRequest(null);
    }
  });

  const confirm = async () => {
    if (record === null || record.recovery.action !== 'force_terminate' || terminating) return;
    const token = record.confirmation_token;
    if (typeof token !== 'string') return;
    terminatedPid.current = record.pid;
    setOutcome(null);
    setTerminating(true);
    latest.current.onTerminationStarted();
    try {
      await api.forceTerminateRouterOccupant(token);
      setDialogOpen(false);
      setRecord(null);
      latest.current.onTerminated();
      requestFocus('start');
    } catch (reason) {
      setDialogOpen(false);
      setRecord(null);
      setErrorKind(occupantErrorKind(readFailureCode(reason, '') || null));
      terminatedPid.current = null;
      requestFocus('retry');
    } finally {
      setTerminating(false);
    }
  };

  const copy = async (command: string) => {
    copies.current += 1;
    const mine = copies.current;
    try {
      await api.writeClipboardText(command);
      if (copies.current === mine) setCopyResult({ command, copied: true });
    } catch {
      if (copies.current === mine) setCopyResult({ command, copied: false });
    }
  };

  return {
    view,
    observation,
    outcome,
    record,
    errorKind,
    inspecting,
    dialogOpen,
    terminating,
    copyResult,
    retryButton,
    openDialog: () => setDialogOpen(true),
    closeDialog: () => {
      if (!terminating) setDialogOpen(false);
    },
    confirm,
    copy,
    retry: () => void inspect(null),
  };
}

type Recovery = ReturnType<typeof useOccupantRecovery>;

export function ReleaseObservation({ recovery }: { readonly recovery: Recovery }) {
  const { t } = useLanguage();
  const { observation, outcome } = recovery;
  if (observation === null) return null;
  const key =
    observation === 'reoccupied' && outcome !== null
      ? `router.occupant.observation.${outcome}`
      : `router.occupant.observation.${observation}`;
  return (
    <section className={`release-observation release-observation--${observation}`} role="status">
      <strong>{t(key)}</strong>
      {observation === 'reoccupied' && <p>{t('router.occupant.observation.supervisorGuidance')}</p>}
    </section>
  );
}

function Target({ record, className }: { readonly record: OccupantRecord; readonly className?: string }) {
  const { t } = useLanguage();
  const pidOnly = record.verification_mode === 'windows_pid_only';
  return (
    <dl className={className}>
      {!pidOnly && record.process_name !== undefined && (
        <div>
          <dt>{t('router.occupant.process')}</dt>
          <dd>{record.process_name}</dd>
        </div>
      )}
      <div>
        <dt>{t('router.occupant.pid')}</dt>
        <dd>{record.pid}</dd>
      </div>
    </dl>
  );
}

export function OccupantPanel({ recovery }: { readonly recovery: Recovery }) {
  const { t } = useLanguage();
  const { record, errorKind, inspecting, copyResult } = recovery;
  // A copy's outcome sits under the row of the button pressed, brought into view: below the
  // list of commands it could be out of sight.
  const copyNotice = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    copyNotice.current?.scrollIntoView?.({ block: 'nearest' });
  }, [copyResult]);
  if (recovery.view !== 'occupied') return null;
  const pidOnly = record?.verification_mode === 'windows_pid_only';
  const reason = record?.recovery.reason ?? '';
  const supervisor = record?.supervisor ?? null;

  return (
    <section className="occupant-panel" aria-labelledby="occupant-recovery-heading">
      <div>
        <p className="overline">{t('router.occupant.overline')}</p>
        <h3 id="occupant-recovery-heading">{t('router.occupant.heading')}</h3>
      </div>
      {inspecting && <p role="status">{t('router.occupant.inspecting')}</p>}
      {!inspecting && record !== null && record.recovery.action === 'force_terminate' && (
        <div className="occupant-target">
          <Target record={record} />
          {pidOnly && <p className="danger-dialog__warning">{t('router.occupant.pidOnlyWarning')}</p>}
          <button type="button" className="control-button control-button--danger" onClick={recovery.openDialog}>
            {t('router.occupant.forceAction')}
          </button>
        </div>
      )}
      {!inspecting && record !== null && record.recovery.action !== 'force_terminate' && (
        <div className="occupant-guidance">
          <Target record={record} className="occupant-guidance__target" />
          <p className="occupant-guidance__reason">{t(OCCUPANT_REASON_KEYS[reason] ?? 'router.occupant.error.temporary')}</p>
          {reason === 'service_managed' && supervisor === null && <p>{t(supervisorGuidanceKey(null))}</p>}
          {reason === 'service_managed' && supervisor !== null && (
            <div className="occupant-commands">
              <p>{t(supervisorGuidanceKey(supervisor))}</p>
              <ul>
                {supervisor.identifiers.map((identifier) => {
                  const command = supervisorStopCommand(supervisor, identifier);
                  return (
                    <li key={identifier}>
                      <strong>{identifier}</strong>
                      <div className="occupant-command">
                        <code>{command}</code>
                        <button type="button" className="text-button" onClick={() => void recovery.copy(command)}>
                          {t('router.occupant.copyCommand')}
                        </button>
                      </div>
                      {copyResult?.command === command && (
                        <p ref={copyNotice} className="occupant-copy-result" role={copyResult.copied ? 'status' : 'alert'}>
                          {t(copyResult.copied ? 'router.occupant.commandCopied' : 'router.occupant.commandCopyFailed')}
                        </p>
                      )}
                    </li>
                  );
                })}
              </ul>
            </div>
          )}
          <button type="button" className="text-button occupant-guidance__retry" onClick={recovery.retry}>
            {t('router.occupant.retry')}
          </button>
        </div>
      )}
      {!inspecting && errorKind !== null && (
        <div className="occupant-blocked" role="alert">
          <p>{t(OCCUPANT_ERROR_KEYS[errorKind])}</p>
          <button ref={recovery.retryButton} type="button" className="text-button" onClick={recovery.retry}>
            {t('router.occupant.retry')}
          </button>
        </div>
      )}
      {recovery.dialogOpen && record !== null && record.recovery.action === 'force_terminate' && (
        <TerminationDialog recovery={recovery} record={record} />
      )}
    </section>
  );
}

function TerminationDialog({ recovery, record }: { readonly recovery: Recovery; readonly record: OccupantRecord }) {
  const { t } = useLanguage();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const opener = useRef<Element | null>(document.activeElement);
  const keys = keepFocusBetween(cancelRef, confirmRef);
  const { terminating, closeDialog } = recovery;
  const pidOnly = record.verification_mode === 'windows_pid_only';

  useEffect(() => {
    cancelRef.current?.focus();
    const back = opener.current;
    return () => {
      if (back instanceof HTMLElement && back.isConnected) back.focus();
    };
  }, []);
  useEscapeKey(closeDialog);

  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) closeDialog();
      }}
    >
      <section
        className="danger-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="occupant-dialog-title"
        aria-describedby="occupant-dialog-warning"
      >
        <p className="overline">{t('router.occupant.dialogOverline')}</p>
        <h2 id="occupant-dialog-title">{t('router.occupant.dialogTitle')}</h2>
        <dl className="danger-dialog__details">
          {!pidOnly && (
            <div>
              <dt>{t('router.occupant.process')}</dt>
              <dd>{record.process_name}</dd>
            </div>
          )}
          <div>
            <dt>{t('router.occupant.pid')}</dt>
            <dd>{record.pid}</dd>
          </div>
          {!pidOnly && (
            <div className="danger-dialog__path">
              <dt>{t('router.occupant.executable')}</dt>
              <dd>{record.executable}</dd>
            </div>
          )}
        </dl>
        <p id="occupant-dialog-warning" className="danger-dialog__warning">
          {t(pidOnly ? 'router.occupant.pidOnlyWarning' : 'router.occupant.warning')}
        </p>
        <div className="danger-dialog__actions">
          <button
            ref={cancelRef}
            type="button"
            className="text-button"
            aria-disabled={terminating}
            onClick={closeDialog}
            onKeyDown={(event) => {
              if (terminating && event.key === 'Tab') event.preventDefault();
              else keys.onCancelKeyDown(event);
            }}
          >
            {t('router.occupant.cancel')}
          </button>
          <button
            ref={confirmRef}
            type="button"
            className="control-button control-button--danger"
            disabled={terminating}
            onClick={() => void recovery.confirm()}
            onKeyDown={keys.onConfirmKeyDown}
          >
            {t(terminating ? 'router.occupant.terminating' : 'router.occupant.confirm')}
          </button>
        </div>
      </section>
    </div>
  );
}
