import { Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { BrandMark } from '@/components/BrandMark';
import { IdentityGate } from '@/features/identity/components/IdentityGate';
import { RouterSection } from '@/features/router/components/RouterSection';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import { readFailureCode } from '@/lib/bridge/failure';
import type { UpdateCheckResult } from '@/lib/bridge/types';
import { useSubscription } from '@/lib/bridge/useSubscription';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import {
  AgentsSection,
  ApiKeySection,
  ImagesSection,
  LogsSection,
  SettingsSection,
  UsageSection,
} from './lazySections';
import { LeaveDialog } from './LeaveDialog';
import { CollapseChevron, SectionIcon } from './SectionIcon';
import { SECTIONS, type SectionKey } from './sections';
import { readSidebarCollapsed, writeSidebarCollapsed } from './sidebarStore';
import { useLeaveController } from './useLeaveController';

const ignore = () => undefined;

// Stands for a section while its chunk loads: the outline of a card, no text to read.
function SectionPlaceholder() {
  return (
    <div className="section-placeholder" aria-busy="true">
      <span className="section-placeholder__bar" />
      <span className="section-placeholder__bar section-placeholder__bar--short" />
    </div>
  );
}

export function hasUpdateBadge(result: UpdateCheckResult | null): boolean {
  const update: unknown = result?.update;
  return (
    result?.available === true &&
    typeof update === 'object' &&
    update !== null &&
    Object.keys(update).length > 0
  );
}

// The page's frame: sidebar, top bar and the scrolling area with the sign-in
// gate and the one active screen. It owns navigation, the update check and
// what the native side must know about the page (visibility, Agent draft).
export function AppShell({ api }: { readonly api: DesktopApi }) {
  const { t } = useLanguage();
  const [active, setActive] = useState<SectionKey>('router');
  const [collapsed, setCollapsed] = useState(readSidebarCollapsed);
  const [agentDraftDirty, setAgentDraftDirty] = useState(false);
  // The gate covers the page until the first status says otherwise.
  const [covered, setCovered] = useState(true);
  const [updateResult, setUpdateResult] = useState<UpdateCheckResult | null>(null);
  const [checkingForUpdate, setCheckingForUpdate] = useState(false);
  // The failure code of the last update check, null when it did not fail.
  const [updateCheckError, setUpdateCheckError] = useState<string | null>(null);
  const leave = useLeaveController();
  const { requestLeave, registerLeaveGuard } = leave;

  const headingRef = useRef<HTMLHeadingElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const focusHeading = useRef(false);
  const checking = useRef(false);
  const startupCheckDone = useRef(false);

  const onCheckForUpdate = useCallback(() => {
    if (checking.current) {
      return;
    }
    checking.current = true;
    setCheckingForUpdate(true);
    setUpdateCheckError(null);
    api
      .checkForUpdate()
      .then(
        (result) => setUpdateResult(result),
        (reason: unknown) => setUpdateCheckError(readFailureCode(reason, 'UNKNOWN')),
      )
      .finally(() => {
        checking.current = false;
        setCheckingForUpdate(false);
      });
  }, [api]);

  useEffect(() => {
    if (startupCheckDone.current) {
      return;
    }
    startupCheckDone.current = true;
    onCheckForUpdate();
  }, [onCheckForUpdate]);

  useEffect(() => {
    const report = () => {
      api.setWindowVisibility(document.visibilityState === 'visible').catch(ignore);
    };
    report();
    document.addEventListener('visibilitychange', report);
    return () => document.removeEventListener('visibilitychange', report);
  }, [api]);

  useEffect(() => {
    api.setAgentDraftDirty(agentDraftDirty).catch(ignore);
  }, [api, agentDraftDirty]);
  useEffect(
    () => () => {
      api.setAgentDraftDirty(false).catch(ignore);
    },
    [api],
  );

  const onQuitRequested = useCallback(() => {
    requestLeave(
      () => void api.resolveAppQuit(true).catch(ignore),
      () => void api.resolveAppQuit(false).catch(ignore),
      null,
      'native-quit',
    );
  }, [api, requestLeave]);
  useSubscription(api.subscribeAgentDraftQuitRequested, onQuitRequested);

  const navigateTo = useCallback(
    (section: SectionKey, focusTarget: HTMLElement | null = null) => {
      if (section === active) {
        return;
      }
      requestLeave(
        () => {
          focusHeading.current = true;
          setActive(section);
        },
        ignore,
        focusTarget,
        'navigation',
      );
    },
    [active, requestLeave],
  );

  // The screen that is left goes away with its guard and its draft.
  useEffect(() => {
    if (active !== 'agents') {
      registerLeaveGuard(null);
      setAgentDraftDirty(false);
    }
    if (focusHeading.current) {
      focusHeading.current = false;
      headingRef.current?.focus();
    }
  }, [active, registerLeaveGuard]);

  // A section opens at its top, not where the one before it was scrolled: the scrolling area
  // and everything around it (a focus or a find can scroll the frame and the document too)
  // go back before the new screen is painted. Its own inner panels are new with it.
  useLayoutEffect(() => {
    for (let node: Element | null = scrollRef.current; node !== null; node = node.parentElement) {
      node.scrollTop = 0;
      node.scrollLeft = 0;
    }
  }, [active]);

  const toggleSidebar = () => {
    const next = !collapsed;
    setCollapsed(next);
    writeSidebarCollapsed(next);
  };

  const badge = hasUpdateBadge(updateResult);
  const activeInfo = SECTIONS.find((section) => section.key === active) ?? SECTIONS[0];

  let screen: ReactNode;
  switch (active) {
    case 'router':
      screen = (
        <RouterSection
          api={api}
          onNavigateToAgents={() => navigateTo('agents')}
          onNavigateToLogs={() => navigateTo('logs')}
        />
      );
      break;
    case 'agents':
      screen = (
        <AgentsSection
          api={api}
          onNavigateToApiKeys={() => navigateTo('api-keys')}
          onRequestLeave={requestLeave}
          onDirtyChange={setAgentDraftDirty}
          registerLeaveGuard={registerLeaveGuard}
        />
      );
      break;
    case 'api-keys':
      screen = <ApiKeySection api={api} />;
      break;
    case 'usage':
      screen = <UsageSection api={api} onNavigateToApiKeys={() => navigateTo('api-keys')} />;
      break;
    case 'images':
      screen = <ImagesSection api={api} />;
      break;
    case 'logs':
      screen = <LogsSection api={api} />;
      break;
    case 'settings':
      screen = (
        <SettingsSection
          api={api}
          updateResult={updateResult}
          checkingForUpdate={checkingForUpdate}
          updateCheckError={updateCheckError}
          onCheckForUpdate={onCheckForUpdate}
        />
      );
      break;
  }

  return (
    <div className="app-frame" data-sidebar={collapsed ? 'collapsed' : 'expanded'}>
      <aside className="sidebar" inert={covered}>
        <a className="brand" href="#main-content" aria-label={t('app.homeAria')}>
          <BrandMark />
          <span className="brand-copy">
            <strong>VornelithRouter</strong>
            <span>{t('app.controlDesk')}</span>
          </span>
        </a>
        <nav aria-label={t('app.navigationAria')}>
          {SECTIONS.map((section) => {
            const isActive = section.key === active;
            const withBadge = section.key === 'settings' && badge;
            const label = t(section.navKey);
            return (
              <button
                key={section.key}
                type="button"
                className={isActive ? 'nav-item is-active' : 'nav-item'}
                aria-current={isActive ? 'page' : undefined}
                aria-label={withBadge ? `${label} - ${t('app.updateBadgeAria')}` : label}
                onClick={(event) => navigateTo(section.key, event.currentTarget)}
              >
                <span className="nav-marker">
                  <SectionIcon section={section.key} />
                </span>
                <span className="nav-label--full">{label}</span>
                <span className="nav-label--short">{t(section.shortKey)}</span>
                {withBadge && (
                  <span className="nav-badge" aria-hidden="true">
                    1
                  </span>
                )}
              </button>
            );
          })}
        </nav>
        <div className="sidebar-foot">
          <button
            type="button"
            className="sidebar-collapse"
            aria-expanded={!collapsed}
            aria-label={collapsed ? t('app.sidebarExpand') : t('app.sidebarCollapse')}
            onClick={toggleSidebar}
          >
            <CollapseChevron collapsed={collapsed} />
            <span className="sidebar-collapse__label">
              {collapsed ? t('app.sidebarExpandShort') : t('app.sidebarCollapse')}
            </span>
          </button>
          <span className="connection-light" aria-hidden="true" />
          <span className="sidebar-foot__status">
            <span>{t('app.localMode')}</span>
            <span>{t('app.safeControlPlane')}</span>
          </span>
        </div>
      </aside>
      <main id="main-content" data-section={active}>
        <header className="topbar" inert={covered}>
          <h1 ref={headingRef} tabIndex={-1}>
            {activeInfo ? t(activeInfo.titleKey) : null}
          </h1>
        </header>
        <div ref={scrollRef} className="main-scroll">
          <IdentityGate api={api} onCoverChange={setCovered} />
          <div className="main-scroll__content" inert={covered}>
            {leave.blockedCount > 0 && (
              <div key={leave.blockedCount} className="agent-alert leave-blocked-notice" role="status">
                {t('agents.leave.busy')}
              </div>
            )}
            <Suspense fallback={<SectionPlaceholder />}>{screen}</Suspense>
          </div>
        </div>
      </main>
      {leave.openRequest !== null && (
        <LeaveDialog onConfirm={leave.confirmOpenRequest} onCancel={leave.cancelOpenRequest} />
      )}
    </div>
  );
}
