import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { AgentLogo } from '@/components/AgentLogo';
import { AGENT_DISPLAY_NAMES, AGENT_ORDER } from '@/lib/agents';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import { readFailureCode, readFolderProblem, type FolderProblem } from '@/lib/bridge/failure';
import type { AgentDetect, AgentId } from '@/lib/bridge/types';
import { addTexts } from '@/lib/i18n/dictionaries';
import { agentWarningTexts } from '@/lib/i18n/families/agentWarnings';
import { agentsTexts } from '@/lib/i18n/families/agents';
import { agentsFailureTexts } from '@/lib/i18n/families/agentsFailure';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import type { LeaveVerdict, RegisterLeaveGuard, RequestLeave } from '@/lib/navigation';
import { redactSecrets } from '@/lib/validation/redaction';
import {
  agentStateOf,
  checkAgentDetection,
  classifyAgent,
  collectLinkTargets,
  collectRecoveryReasons,
  writesOff,
  type AgentTarget,
} from '../agentRules';
import { AgentCleanupPanel } from './AgentCleanupPanel';
import { AgentConfigPanel, type GuardState } from './AgentConfigPanel';
import { folderProblemText } from './folderProblemText';
import { recoveryReasonKey } from './recoveryTexts';
import { StuckJournalNotice } from './StuckJournalNotice';

// This section's texts come in its own chunk, added before it first draws.
addTexts(agentsTexts, agentsFailureTexts, agentWarningTexts);

export interface AgentsSectionProps {
  readonly api: DesktopApi;
  readonly onNavigateToApiKeys: () => void;
  readonly onRequestLeave: RequestLeave;
  readonly onDirtyChange: (dirty: boolean) => void;
  readonly registerLeaveGuard: RegisterLeaveGuard;
}

interface PendingFocus {
  readonly agent: AgentId;
  readonly preferred: 'configure' | 'cleanup';
}

const CLEAN_GUARD: GuardState = { dirty: false, busy: false };

// A detection that failed because of a folder or lock file the user has to mend.
interface DetectionProblem {
  readonly code: string;
  readonly folder: FolderProblem;
}

export function AgentsSection({
  api,
  onNavigateToApiKeys,
  onRequestLeave,
  onDirtyChange,
  registerLeaveGuard,
}: AgentsSectionProps) {
  const { t } = useLanguage();
  const [detection, setDetection] = useState<AgentDetect | null>(null);
  const [configTarget, setConfigTarget] = useState<AgentTarget | null>(null);
  const [cleanupAgent, setCleanupAgent] = useState<AgentId | null>(null);
  const [detecting, setDetecting] = useState(true);
  const [refreshing, setRefreshing] = useState(false);
  const [stale, setStale] = useState(false);
  const [problem, setProblem] = useState<DetectionProblem | null>(null);
  const [panelGeneration, setPanelGeneration] = useState(0);
  // Whether an API key is saved; null until known (or when it cannot be read).
  const [keySaved, setKeySaved] = useState<boolean | null>(null);
  const guardState = useRef<GuardState>(CLEAN_GUARD);
  const cleanupBusy = useRef(false);
  const pendingFocus = useRef<PendingFocus | null>(null);
  const requests = useRef(0);
  const refreshingNow = useRef(false);
  const heading = useRef<HTMLHeadingElement>(null);
  const dirtyReport = useRef(onDirtyChange);
  dirtyReport.current = onDirtyChange;

  const detect = useCallback(async (): Promise<boolean> => {
    requests.current += 1;
    const request = requests.current;
    try {
      const answer = checkAgentDetection(await api.detectAgents());
      if (request !== requests.current) return false;
      setProblem(null);
      if (answer === null) return false;
      setDetection(answer);
      setStale(false);
      return true;
    } catch (reason) {
      if (request !== requests.current) return false;
      const folder = readFolderProblem(reason);
      setProblem(folder === null ? null : { code: readFailureCode(reason, 'CONFIG_INVALID'), folder });
      return false;
    }
  }, [api]);

  // Every configuration begins with the catalog, which needs the saved key.
  useEffect(() => {
    let gone = false;
    api.getCredential().then(
      (status: unknown) => {
        const present = (status as { present?: unknown } | null)?.present;
        if (!gone && typeof present === 'boolean') setKeySaved(present);
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [api]);

  // The first detection runs on the next turn, so a section left at once sends nothing.
  useEffect(() => {
    let gone = false;
    const timer = setTimeout(() => {
      if (gone) return;
      setDetecting(true);
      void detect().finally(() => {
        if (!gone) setDetecting(false);
      });
    }, 0);
    return () => {
      gone = true;
      clearTimeout(timer);
      requests.current += 1;
    };
  }, [detect]);

  const refresh = useCallback(async () => {
    if (refreshingNow.current) return;
    refreshingNow.current = true;
    setRefreshing(true);
    const held = detection !== null;
    const ok = await detect();
    if (!ok && held) setStale(true);
    refreshingNow.current = false;
    setRefreshing(false);
  }, [detect, detection]);

  const panelOpen = configTarget !== null || cleanupAgent !== null;
  useEffect(() => {
    if (!panelOpen) return;
    const guard = (): LeaveVerdict => {
      if (cleanupAgent !== null) return cleanupBusy.current ? 'block' : 'allow';
      if (guardState.current.busy) return 'block';
      return guardState.current.dirty ? 'confirm' : 'allow';
    };
    registerLeaveGuard(guard);
    return () => {
      registerLeaveGuard(null);
      guardState.current = CLEAN_GUARD;
      cleanupBusy.current = false;
      dirtyReport.current(false);
    };
  }, [panelOpen, cleanupAgent, registerLeaveGuard]);

  const onGuardState = useCallback((state: GuardState) => {
    guardState.current = state;
    dirtyReport.current(true);
  }, []);

  const backFromConfig = (agent: AgentId) =>
    onRequestLeave(() => {
      pendingFocus.current = { agent, preferred: 'configure' };
      setConfigTarget(null);
    });
  const backFromCleanup = (agent: AgentId) =>
    onRequestLeave(() => {
      pendingFocus.current = { agent, preferred: 'cleanup' };
      setCleanupAgent(null);
    });
  const onCleanupComplete = async (agent: AgentId) => {
    pendingFocus.current = { agent, preferred: 'cleanup' };
    const ok = await detect();
    if (!ok && detection !== null) setStale(true);
    cleanupBusy.current = false;
    setCleanupAgent(null);
  };
  const onReloaded = useCallback((next: AgentDetect) => setDetection(next), []);
  const keepFiles = async (): Promise<boolean> => {
    try {
      await api.keepAgentFilesAsTheyAre();
    } catch {
      return false;
    }
    const ok = await detect();
    if (!ok && detection !== null) setStale(true);
    return true;
  };

  // Each screen opens at its top, not where the one before it was scrolled to: a panel opened
  // from a scrolled overview, and the overview back from a panel. The scrolling area and
  // everything around it go back before the screen is painted; the overview's heading shows
  // where they are, and its parent stays while a panel stands in the overview's place.
  const screenShown = configTarget !== null ? 'config' : cleanupAgent !== null ? 'cleanup' : 'overview';
  const screenBefore = useRef(screenShown);
  const frame = useRef<Element | null>(null);
  useLayoutEffect(() => {
    const overview = heading.current?.closest('.agents-workbench')?.parentElement ?? null;
    if (overview !== null) frame.current = overview;
  });
  useLayoutEffect(() => {
    const before = screenBefore.current;
    screenBefore.current = screenShown;
    if (screenShown === before) return;
    for (let node: Element | null = frame.current; node !== null; node = node.parentElement) {
      node.scrollTop = 0;
      node.scrollLeft = 0;
    }
  }, [screenShown]);

  // Back on the overview the focus returns to the Agent the user came from, without moving
  // the overview away from its top.
  useEffect(() => {
    const pending = pendingFocus.current;
    if (panelOpen || detecting || refreshing || detection === null || pending === null) return;
    pendingFocus.current = null;
    const ids =
      pending.preferred === 'cleanup'
        ? [`agent-${pending.agent}-cleanup`, `agent-${pending.agent}-action`]
        : [`agent-${pending.agent}-action`];
    const button = ids
      .map((id) => document.getElementById(id))
      .find((element): element is HTMLButtonElement => element instanceof HTMLButtonElement && !element.disabled);
    (button ?? heading.current)?.focus({ preventScroll: true });
  });

  if (configTarget !== null) {
    const agent = configTarget.agent;
    return (
      <AgentConfigPanel
        key={`${agent}:${panelGeneration}`}
        api={api}
        agent={agent}
        onBack={() => backFromConfig(agent)}
        onGoToApiKeys={onNavigateToApiKeys}
        onRetry={() => setPanelGeneration((value) => value + 1)}
        onReloaded={onReloaded}
        onGuardState={onGuardState}
      />
    );
  }
  if (cleanupAgent !== null) {
    const agent = cleanupAgent;
    return (
      <AgentCleanupPanel
        api={api}
        agent={agent}
        onBack={() => backFromCleanup(agent)}
        onBusyChange={(busy) => {
          cleanupBusy.current = busy;
        }}
        onComplete={() => void onCleanupComplete(agent)}
      />
    );
  }

  return (
    <section className="agents-workbench" aria-labelledby="agents-heading">
      <header className="agents-workbench__header">
        <div>
          <p className="overline">{t('agents.overline')}</p>
          <h2 id="agents-heading" ref={heading} tabIndex={-1}>
            {t('agents.heading')}
          </h2>
        </div>
      </header>
      {detecting ? (
        <div className="processing-stage" role="status">
          <h3>{t('agents.detecting')}</h3>
        </div>
      ) : detection !== null ? (
        <AgentOverview
          detection={detection}
          refreshing={refreshing}
          stale={stale}
          staleReason={stale && problem !== null ? folderProblemText(t, problem.folder, problem.code) : null}
          keySaved={keySaved}
          onRefresh={() => void refresh()}
          onNavigateToApiKeys={onNavigateToApiKeys}
          onConfigure={(target) => setConfigTarget(target)}
          onCleanup={(agent) => setCleanupAgent(agent)}
          onKeepFiles={keepFiles}
        />
      ) : (
        <div className="agent-alert" role="alert">
          <span>{problem !== null ? folderProblemText(t, problem.folder, problem.code) : t('agents.error.detect')}</span>
          <button type="button" className="text-button" disabled={refreshing} onClick={() => void refresh()}>
            {t('agents.overview.refresh')}
          </button>
        </div>
      )}
    </section>
  );
}

function guidanceKey(card: ReturnType<typeof classifyAgent>, eligible: boolean, writesOffCard: boolean): string {
  if (card.action === 'view') return 'agents.guidance.linked';
  if (writesOffCard) return 'agents.guidance.writesOff';
  switch (card.state) {
    case 'invalid':
      return eligible ? 'agents.recovery.guidance.eligible' : 'agents.recovery.guidance.ineligible';
    case 'readonly':
      return 'agents.guidance.readonly';
    case 'configured':
      return 'agents.guidance.configured';
    default:
      return 'agents.guidance.ready';
  }
}

function actionKey(card: ReturnType<typeof classifyAgent>): string {
  if (card.action === 'view') return 'agents.action.showPlanned';
  switch (card.state) {
    case 'invalid':
      return 'agents.recovery.toggle';
    case 'configured':
      return 'agents.action.edit';
    case 'create':
      return 'agents.action.create';
    default:
      return 'agents.action.configure';
  }
}

function AgentOverview({
  detection,
  refreshing,
  stale,
  staleReason,
  keySaved,
  onRefresh,
  onNavigateToApiKeys,
  onConfigure,
  onCleanup,
  onKeepFiles,
}: {
  readonly detection: AgentDetect;
  readonly refreshing: boolean;
  readonly stale: boolean;
  // Why the last detection failed, when it named a folder or lock file to mend.
  readonly staleReason: string | null;
  readonly keySaved: boolean | null;
  readonly onRefresh: () => void;
  readonly onNavigateToApiKeys: () => void;
  readonly onConfigure: (target: AgentTarget) => void;
  readonly onCleanup: (agent: AgentId) => void;
  readonly onKeepFiles: () => Promise<boolean>;
}) {
  const { t } = useLanguage();
  const writesDisabled = detection.agents.some((entry) => {
    const reasons = (entry as { recovery?: { reasons?: unknown } }).recovery?.reasons;
    return Array.isArray(reasons) && reasons.includes('writes_disabled');
  });
  const standIn = typeof detection.manager_code === 'string' && detection.manager_code !== '';
  return (
    <>
      {writesDisabled && !standIn && (
        <StuckJournalNotice entries={detection.stuck_journal ?? []} onKeep={onKeepFiles} />
      )}
      {typeof detection.manager_code === 'string' && detection.manager_code !== '' && (
        <p className="agent-alert agent-overview__stand-in" role="alert">
          {t('agents.overview.standIn', { code: redactSecrets(detection.manager_code) })}
        </p>
      )}
      <div className="agent-toolbar">
        {refreshing ? (
          <p className="agent-overview__loading" role="status">
            {t('agents.overview.refreshing')}
          </p>
        ) : stale ? (
          <p className="agent-overview__stale" role="note">
            {t('agents.overview.stale')}
            {staleReason !== null && ` ${staleReason}`}
          </p>
        ) : null}
        <button type="button" className="text-button" disabled={refreshing} onClick={onRefresh}>
          {t(refreshing ? 'agents.overview.refreshing' : 'agents.overview.refresh')}
        </button>
      </div>
      <ul className="agent-card-grid" aria-label={t('agents.heading')} aria-busy={refreshing}>
        {AGENT_ORDER.map((agent) => {
          const state = agentStateOf(detection, agent);
          if (state === null) return null;
          const card = classifyAgent(state);
          const reasons = collectRecoveryReasons(state);
          const name = AGENT_DISPLAY_NAMES[agent];
          const stateText = t(`agents.configuration.${card.state}`);
          const cleanupReason = state.cleanup?.reason;
          const needsKey = keySaved === false && card.action !== 'disabled';
          return (
            <li key={agent} className="agent-card" data-agent={agent}>
              <div className="agent-card__head">
                <AgentLogo agent={agent} />
                <h3>{name}</h3>
              </div>
              <div className="agent-card__states">
                <span
                  className={`agent-state agent-state--configuration agent-state--${card.state}`}
                  aria-label={`${t('agents.stage.configure')}: ${stateText}`}
                >
                  {stateText}
                </span>
              </div>
              {needsKey ? (
                <p className="agent-card__guidance agent-card__needs-key">
                  {t('agents.guidance.needsKey')}{' '}
                  <button type="button" className="text-button" onClick={onNavigateToApiKeys}>
                    {t('agents.issue.toApiKeys')}
                  </button>
                </p>
              ) : (
                <p className="agent-card__guidance">{t(guidanceKey(card, state.recovery?.eligible === true, writesOff(state)))}</p>
              )}
              <details className="agent-card__details" open>
                <summary>{t('agents.card.details')}</summary>
                <p className="agent-card__config-path" title={redactSecrets(state.path ?? '')}>
                  {redactSecrets(state.path ?? '')}
                </p>
                {(card.state === 'invalid' || (card.state === 'readonly' && reasons.length > 0)) && (
                  <ul className="agent-recovery-reasons">
                    {(reasons.length > 0 ? reasons.map(recoveryReasonKey) : ['agents.recovery.reason.unknown']).map(
                      (key, index) => (
                        <li key={`${key}:${index}`}>{t(key)}</li>
                      ),
                    )}
                  </ul>
                )}
                {collectLinkTargets(state).map((target) => (
                  <p key={target} className="agent-card__link-note">
                    {t('agents.card.linkTarget', { target: redactSecrets(target) })}
                  </p>
                ))}
                {cleanupReason === 'model_state_invalid' && (
                  <p className="agent-cleanup-diagnostic">{t('agents.cleanup.diagnostic.modelStateInvalid')}</p>
                )}
                {cleanupReason === 'writes_disabled' && (
                  <p className="agent-cleanup-diagnostic">{t('agents.cleanup.diagnostic.writesDisabled')}</p>
                )}
              </details>
              <div className="agent-card__actions">
                <button
                  id={`agent-${agent}-action`}
                  type="button"
                  className={
                    card.action === 'rebuild'
                      ? 'agent-card__action agent-rebuild-toggle'
                      : 'agent-card__action control-button'
                  }
                  disabled={refreshing || card.action === 'disabled' || needsKey}
                  onClick={() => onConfigure({ agent, mode: card.action === 'rebuild' ? 'rebuild' : 'merge' })}
                >
                  {t(actionKey(card), { agent: name })}
                </button>
                {state.cleanup?.managed === true && state.cleanup.available === true && (
                  <button
                    id={`agent-${agent}-cleanup`}
                    type="button"
                    className="agent-card__action text-button agent-cleanup-action"
                    disabled={refreshing}
                    onClick={() => onCleanup(agent)}
                  >
                    {t('agents.cleanup.action', { agent: name })}
                  </button>
                )}
              </div>
            </li>
          );
        })}
      </ul>
    </>
  );
}
