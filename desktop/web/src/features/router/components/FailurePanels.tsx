import { useState } from 'react';
import { WithAddresses } from '@/components/Address';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import { readFailureCode } from '@/lib/bridge/failure';
import type { ListenConfig } from '@/lib/bridge/types';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import { readListenConfig } from '../api/snapshot';
import {
  classifyRouterFailure,
  listenOverrideMessageKey,
  parseOverridePort,
  type FailureDetails,
} from '../failureGuide';
import type { RouterView } from '../routerView';

export function FailureGuidance({ details, address }: { readonly details: FailureDetails; readonly address: string }) {
  const { t } = useLanguage();
  const key = `router.failureGuide.${classifyRouterFailure(details)}`;
  return (
    <section className="failure-guidance" role="alert">
      <span className="failure-guidance__marker" aria-hidden="true">
        !
      </span>
      <div>
        <p className="overline">{t('router.failureGuide.overline')}</p>
        <h3>{t(`${key}.title`)}</h3>
        <p className="failure-guidance__detail">
          <WithAddresses text={t(`${key}.detail`, { listen: address })} />
        </p>
        <p className="failure-guidance__action">
          <strong>{t('router.failureGuide.nextStep')}</strong>
          <span>
            <WithAddresses text={t(`${key}.action`, { listen: address })} />
          </span>
        </p>
      </div>
    </section>
  );
}

export function FailureTechnicalDetails({
  details,
  onNavigateToLogs,
}: {
  readonly details: FailureDetails;
  readonly onNavigateToLogs: () => void;
}) {
  const { t } = useLanguage();
  return (
    <details className="failure-diagnostics" aria-label={t('router.failureDiagnostics')}>
      <summary>
        <span>{t('router.failureTechnicalDetails')}</span>
        <small>{t('router.failureTechnicalHint')}</small>
      </summary>
      <div className="failure-diagnostics__body">
        {details.lastError !== '' && (
          <>
            <p>{t('router.failureLastError')}</p>
            <code>
              <WithAddresses text={details.lastError} />
            </code>
          </>
        )}
        {details.lines.length > 0 && (
          <>
            <p>{t('router.failureRecentLogs')}</p>
            <ol>
              {details.lines.map((line, index) => (
                // Lines repeat; their position is their identity.
                <li key={index}>
                  <code>
                    <WithAddresses text={line} />
                  </code>
                </li>
              ))}
            </ol>
          </>
        )}
        <button type="button" className="text-button failure-diagnostics__action" onClick={onNavigateToLogs}>
          {t('router.viewFullRuntimeLogs')}
        </button>
      </div>
    </details>
  );
}

export interface ListenOverridePanelsProps {
  readonly api: DesktopApi;
  readonly view: RouterView;
  readonly details: FailureDetails;
  readonly address: string;
  readonly listenConfig: ListenConfig | null;
  readonly listenConfigError: string | null;
  readonly busy: boolean;
  readonly onBusyChange: (busy: boolean) => void;
  readonly onConfig: (config: ListenConfig) => void;
}

// The override's busy flag stays set after a success: the application is
// restarting and the page goes away with it.
export function ListenOverridePanels({
  api,
  view,
  details,
  address,
  listenConfig,
  listenConfigError,
  busy,
  onBusyChange,
  onConfig,
}: ListenOverridePanelsProps) {
  const { t } = useLanguage();
  const [port, setPort] = useState('');
  const [message, setMessage] = useState<string | null>(null);

  const needsOverride = view === 'failed' && classifyRouterFailure(details) === 'local-port-reserved';
  const invalidConfig = listenConfigError === 'LISTEN_OVERRIDE_INVALID';
  const overridden = listenConfig?.overridden === true;

  const settle = async (change: () => Promise<unknown>) => {
    onBusyChange(true);
    setMessage(null);
    try {
      const config = readListenConfig(await change());
      if (config !== null) onConfig(config);
      setMessage('router.listenOverride.restarting');
    } catch (reason) {
      setMessage(listenOverrideMessageKey(readFailureCode(reason, '') || null));
      onBusyChange(false);
    }
  };

  const onApply = () => {
    const parsed = parseOverridePort(port);
    if (parsed === null) {
      setMessage('router.listenOverride.invalidPort');
      return;
    }
    void settle(() => api.setListenOverride(parsed));
  };
  const onReset = () => void settle(() => api.clearListenOverride());

  const messageLine =
    message === null ? null : (
      <p className="listen-override__message" role="status">
        {t(message)}
      </p>
    );

  return (
    <>
      {needsOverride && (
        <section className="listen-override" aria-labelledby="listen-override-heading">
          <p className="overline">{t('router.listenOverride.overline')}</p>
          <h3 id="listen-override-heading">{t('router.listenOverride.heading')}</h3>
          <p>
            <WithAddresses text={t('router.listenOverride.detail')} />
          </p>
          <div className="listen-override__row">
            <label htmlFor="listen-override-port">{t('router.listenOverride.portLabel')}</label>
            <span className="listen-override__host">{t('router.listenOverride.hostPrefix')}</span>
            <input
              id="listen-override-port"
              type="text"
              inputMode="numeric"
              autoComplete="off"
              spellCheck={false}
              value={port}
              disabled={busy}
              onChange={(event) => setPort(event.target.value)}
            />
            <button type="button" className="control-button" disabled={busy} onClick={onApply}>
              {t('router.listenOverride.apply')}
            </button>
          </div>
          {messageLine}
        </section>
      )}
      {(invalidConfig || (!needsOverride && !overridden && busy && message !== null)) && (
        <section className="listen-override listen-override--active">
          {invalidConfig && (
            <>
              <p>{t('router.listenOverride.invalidConfig')}</p>
              <button type="button" className="text-button" disabled={busy} onClick={onReset}>
                {t('router.listenOverride.reset')}
              </button>
            </>
          )}
          {messageLine}
        </section>
      )}
      {overridden && (
        <section className="listen-override listen-override--active">
          <p>
            <WithAddresses text={t('router.listenOverride.resetHint', { listen: address })} />
          </p>
          <button type="button" className="text-button" disabled={busy} onClick={onReset}>
            {t('router.listenOverride.reset')}
          </button>
          {!needsOverride && messageLine}
        </section>
      )}
    </>
  );
}
