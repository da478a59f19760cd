import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Address } from '@/components/Address';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import { readFailureCode } from '@/lib/bridge/failure';
import type { PollSnapshot, RouterStatus } from '@/lib/bridge/types';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import { exportSupportBundle } from '@/lib/supportBundle';
import { useStableReducer } from '@/lib/useStableReducer';
import { normalizeListenAddress } from '@/lib/validation/checks';
import { readListenConfig, readPollSnapshot, readRouterHealth, readRouterStatus } from '../api/snapshot';
import { failureDetailsOf, hasFailureDetails } from '../failureGuide';
import {
  drawsTheSame,
  INITIAL_ROUTER_STATE,
  routerReducer,
  type DiagnosticsMessage,
  type RouterAction,
} from '../routerState';
import {
  canRetryHealth,
  canStart,
  canStop,
  deriveRouterView,
  formatStatusError,
  HEALTH_FRESH_MS,
  healthStateOf,
  isRouterRunning,
  OVERLAY_PREFIX,
  overlayOf,
  VIEW_LOOK,
} from '../routerView';
import { FailureGuidance, FailureTechnicalDetails, ListenOverridePanels } from './FailurePanels';
import { OccupantPanel, ReleaseObservation, useOccupantRecovery } from './OccupantRecovery';

export interface RouterSectionProps {
  readonly api: DesktopApi;
  readonly onNavigateToAgents: () => void;
  readonly onNavigateToLogs: () => void;
  // The clock of the screen; tests hand in their own.
  readonly now?: () => number;
}

const ignore = () => undefined;

// Texts written for Windows as well have a Linux branch, which this page shows.
const LINUX_BRANCH: Readonly<Record<string, string>> = {
  'router.state.occupied.detail': 'router.state.occupied.detail.linux',
};
const linuxBranch = (key: string): string => LINUX_BRANCH[key] ?? key;

function answerOrThrow<T>(value: T | null): T {
  if (value === null) {
    throw new Error('malformed answer');
  }
  return value;
}

export function RouterSection({ api, onNavigateToAgents, onNavigateToLogs, now = Date.now }: RouterSectionProps) {
  const { t, language } = useLanguage();
  const [state, apply, newest] = useStableReducer(routerReducer, INITIAL_ROUTER_STATE, drawsTheSame);
  const [listenBusy, setListenBusy] = useState(false);
  const alive = useRef(true);
  const inFlight = useRef(false);
  const clockRef = useRef(now);
  clockRef.current = now;
  const startButton = useRef<HTMLButtonElement>(null);
  // A health result turns stale at checked_at + 30 s even without a new snapshot. The timer
  // follows the newest check, which a new `checked_at` within the same minute leaves undrawn.
  const staleTimer = useRef<{ readonly checkedAt: string; readonly id: ReturnType<typeof setTimeout> } | null>(null);
  const dispatch = useCallback(
    (action: RouterAction) => {
      apply(action);
      const checkedAt = newest().health?.checked_at;
      if (staleTimer.current?.checkedAt === checkedAt) return;
      if (staleTimer.current !== null) clearTimeout(staleTimer.current.id);
      staleTimer.current = null;
      if (checkedAt === undefined) return;
      const parsed = Date.parse(checkedAt);
      if (Number.isNaN(parsed)) return;
      const delay = parsed + HEALTH_FRESH_MS + 1 - clockRef.current();
      if (delay <= 0) return;
      const id = setTimeout(() => apply({ type: 'tick', now: clockRef.current() }), delay);
      staleTimer.current = { checkedAt, id };
    },
    [apply, newest],
  );
  useEffect(
    () => () => {
      if (staleTimer.current !== null) clearTimeout(staleTimer.current.id);
      staleTimer.current = null;
    },
    [],
  );
  const handleSnapshot = useCallback((value: unknown) => {
    const snapshot = readPollSnapshot(value);
    if (snapshot !== null && alive.current) {
      dispatch({ type: 'snapshot', snapshot, now: clockRef.current() });
    }
    return snapshot;
  }, [dispatch]);

  const refresh = useCallback(async (): Promise<PollSnapshot | null> => {
    return handleSnapshot(await api.getPollSnapshot());
  }, [api, handleSnapshot]);

  // Entry: the listen configuration, and the snapshot stream before the first
  // fetch so nothing published in between is lost.
  useEffect(() => {
    alive.current = true;
    let unsubscribe: (() => void) | null = null;
    api.getListenConfig().then(
      (value) => {
        const config = readListenConfig(value);
        if (!alive.current) return;
        if (config !== null) dispatch({ type: 'listen-config', config });
        else dispatch({ type: 'listen-config-failed', code: 'UNKNOWN' });
      },
      (reason: unknown) => {
        if (alive.current) dispatch({ type: 'listen-config-failed', code: readFailureCode(reason, 'UNKNOWN') });
      },
    );
    api
      .subscribePollSnapshots((payload) => handleSnapshot(payload))
      .then(async (drop) => {
        if (!alive.current) {
          drop();
          return;
        }
        unsubscribe = drop;
        await refresh();
      })
      .catch((reason: unknown) => {
        if (alive.current) dispatch({ type: 'load-failed', code: readFailureCode(reason, 'UNKNOWN') });
      });
    return () => {
      alive.current = false;
      unsubscribe?.();
      api.cancelRouterReleaseObservation().catch(ignore);
    };
  }, [api, dispatch, handleSnapshot, refresh]);

  const runAction = useCallback(async (action: () => Promise<void>) => {
    if (inFlight.current) return;
    inFlight.current = true;
    try {
      await action();
    } finally {
      inFlight.current = false;
    }
  }, []);

  const onStart = () =>
    void runAction(async () => {
      dispatch({ type: 'start-begin' });
      let status: RouterStatus;
      try {
        await api.cancelRouterReleaseObservation().catch(ignore);
        status = answerOrThrow(readRouterStatus(await api.startRouter()));
      } catch (reason) {
        // Only a failed start itself is "start failed".
        if (!alive.current) return;
        dispatch({ type: 'operation-end' });
        const refreshed = await refresh().catch(() => null);
        dispatch({
          type: 'start-failed',
          code: readFailureCode(reason, ''),
          runningAfterRefresh: isRouterRunning(refreshed?.status),
        });
        return;
      }
      if (alive.current) dispatch({ type: 'status', status, dropHealth: false });
      // The started router's status is shown already; a snapshot that cannot be read now
      // is read again with the next one the stream publishes.
      await refresh().catch(() => null);
      if (alive.current) dispatch({ type: 'operation-end' });
    });

  const onStop = () =>
    void runAction(async () => {
      dispatch({ type: 'stop-begin' });
      try {
        const status = answerOrThrow(readRouterStatus(await api.stopRouter()));
        if (alive.current) dispatch({ type: 'status', status, dropHealth: true });
        await refresh();
        if (alive.current) dispatch({ type: 'operation-end' });
      } catch {
        if (alive.current) dispatch({ type: 'stop-failed' });
      }
    });

  const onRetryHealth = () =>
    void runAction(async () => {
      dispatch({ type: 'health-begin' });
      try {
        const health = answerOrThrow(readRouterHealth(await api.retryRouterHealth()));
        if (alive.current) dispatch({ type: 'health', health });
        await refresh();
      } catch {
        if (alive.current) dispatch({ type: 'health-failed' });
      } finally {
        if (alive.current) dispatch({ type: 'health-end' });
      }
    });

  const setDiagnostics = (message: DiagnosticsMessage | null) => {
    if (alive.current) dispatch({ type: 'diagnostics', message });
  };

  const onCopySnapshot = async () => {
    setDiagnostics(null);
    try {
      const snapshot = await api.getDiagnosticSnapshot();
      await api.writeClipboardText(snapshot.summary);
      setDiagnostics({ key: 'router.snapshotCopied', role: 'status' });
    } catch {
      setDiagnostics({ key: 'router.snapshotCopyFailed', role: 'alert' });
    }
  };

  const onExportBundle = async () => {
    setDiagnostics(null);
    setDiagnostics(await exportSupportBundle(api));
  };

  const healthState = healthStateOf(state.health, state.clock, state.checkingHealth);
  const view = deriveRouterView({
    status: state.status,
    healthState,
    operation: state.operation,
    startFailed: state.startFailed,
    statusUnreadable: state.statusUnreadable,
    componentsInvalid: state.componentsInvalid,
  });
  const look = VIEW_LOOK[view];
  const overlay = overlayOf(view, state.status, healthState);
  const prefix = overlay === null ? look.prefix : OVERLAY_PREFIX[overlay];
  const running = isRouterRunning(state.status);
  const processValue =
    overlay === null
      ? t(`${look.prefix}.signal`)
      : t(state.status?.state === 'external_compatible' ? 'router.state.external.signal' : 'router.state.healthy.signal');
  const address = normalizeListenAddress(state.status?.listen_addr, state.listenConfig?.listen_addr);
  const checkedTime = state.health === null ? Number.NaN : Date.parse(state.health.checked_at);
  const timeFormat = useMemo(() => new Intl.DateTimeFormat(language, { hour: '2-digit', minute: '2-digit' }), [language]);
  const lastChecked = Number.isNaN(checkedTime) ? t('router.lastChecked.never') : timeFormat.format(checkedTime);
  const guards = {
    view,
    status: state.status,
    operation: state.operation,
    checkingHealth: state.checkingHealth,
    listenChanging: listenBusy,
    componentsInvalid: state.componentsInvalid,
  };
  const recovery = useOccupantRecovery({
    api,
    state: state.status?.state,
    view,
    observation: state.observation,
    reoccupiedRevision: state.reoccupiedRevision,
    configuredAddress: state.listenConfig?.listen_addr ?? null,
    startButton,
    onTerminationStarted: () => dispatch({ type: 'clear-error' }),
    onTerminated: () => {
      dispatch({ type: 'drop-health' });
      refresh().catch(ignore);
    },
  });
  const details = failureDetailsOf(state.status);
  const guidanceShown = hasFailureDetails(details);
  const alertShown = state.errorKey !== '' && !(state.errorKey === 'router.error.start' && guidanceShown);
  const alertText =
    state.errorKey === 'router.error.load'
      ? t(state.errorKey, { code: formatStatusError(state.statusError) })
      : t(state.errorKey);

  return (
    <div className={`panel-grid panel-grid--${look.tone}`}>
      <section className="primary-panel" aria-labelledby="router-state-heading">
        <div className="panel-heading">
          <div>
            <p className="overline">{t('router.panelOverline')}</p>
            <h2 id="router-state-heading">{t(`${prefix}.title`)}</h2>
          </div>
          <span className={`signal signal--${look.tone}`}>{t(`${prefix}.signal`)}</span>
        </div>
        <div className="instrument">
          <div className="traffic-light" data-state={look.light} aria-hidden="true">
            <span className="traffic-light__red" />
            <span className="traffic-light__yellow" />
            <span className="traffic-light__green" />
          </div>
          <div className="instrument__copy">
            <p>{t(linuxBranch(`${prefix}.detail`))}</p>
            <small>{t('router.instrumentNote')}</small>
          </div>
        </div>
        <dl className="readout-grid">
          <div>
            <dt>{t(state.statusUnreadable ? 'router.processStatusLastKnown' : 'router.processStatus')}</dt>
            <dd>{processValue}</dd>
          </div>
          <div>
            <dt>{t(state.statusUnreadable ? 'router.upstreamHealthLastKnown' : 'router.upstreamHealth')}</dt>
            <dd className={`health-value health-value--${healthState}`}>
              {t(running ? `router.health.${healthState}` : 'router.health.unavailable')}
            </dd>
          </div>
          <div className="readout-grid__address">
            <dt>{t('router.localAddress')}</dt>
            <dd>
              <Address value={address} />
            </dd>
          </div>
          <div>
            <dt>{t('router.lastChecked.label')}</dt>
            <dd>
              {Number.isNaN(checkedTime) ? (
                lastChecked
              ) : (
                <time className="readout-clock" dateTime={new Date(checkedTime).toISOString()}>
                  {lastChecked}
                </time>
              )}
            </dd>
          </div>
        </dl>
        {alertShown && (
          <p className="inline-alert" role="alert">
            {alertText}
          </p>
        )}
        <ReleaseObservation recovery={recovery} />
        {guidanceShown && <FailureGuidance details={details} address={address} />}
        <ListenOverridePanels
          api={api}
          view={view}
          details={details}
          address={address}
          listenConfig={state.listenConfig}
          listenConfigError={state.listenConfigError}
          busy={listenBusy}
          onBusyChange={setListenBusy}
          onConfig={(config) => dispatch({ type: 'listen-config', config })}
        />
        <OccupantPanel recovery={recovery} />
        <div className="router-diagnostics">
          <div className="router-diagnostics__actions">
            <button type="button" className="text-button" onClick={() => void onCopySnapshot()}>
              {t('router.copySnapshot')}
            </button>
            <button type="button" className="text-button" onClick={() => void onExportBundle()}>
              {t('router.exportBundle')}
            </button>
          </div>
          <p>{t('router.exportHint')}</p>
          {state.diagnostics !== null && (
            <p className="router-diagnostics__message" role={state.diagnostics.role}>
              {t(state.diagnostics.key, state.diagnostics.params)}
            </p>
          )}
        </div>
        <div className="action-row" role="group" aria-label={t('router.actionsAria')}>
          <button
            ref={startButton}
            type="button"
            className="control-button"
            disabled={!canStart(guards)}
            onClick={onStart}
          >
            {t('router.start')}
          </button>
          <button
            type="button"
            className="control-button control-button--stop"
            disabled={!canStop(guards)}
            onClick={onStop}
          >
            {t('router.stop')}
          </button>
          <button type="button" className="text-button" disabled={!canRetryHealth(guards)} onClick={onRetryHealth}>
            {t('router.retryHealth')}
          </button>
        </div>
        {guidanceShown && <FailureTechnicalDetails details={details} onNavigateToLogs={onNavigateToLogs} />}
        <div className="router-next">
          <p className="overline">{t('router.next')}</p>
          <p>{t('router.agentNotice')}</p>
          <button type="button" onClick={onNavigateToAgents}>
            {t('router.goToAgents')}
          </button>
        </div>
      </section>
    </div>
  );
}
