import { useEffect } from 'react';
import { Address } from '@/components/Address';
import { BrandMark } from '@/components/BrandMark';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import { errorTextKey, isSignedIn, shownPhase, statusErrorCode } from '../identity';
import { useIdentityGate } from '../useIdentityGate';

// A build whose enrollment address is a placeholder cannot sign in at all.
const NOT_CONFIGURED = 'IDENTITY_NOT_CONFIGURED';

// Covers the page while the device is not signed in or an identity failure is
// pending. The screens under it stay mounted; the panel cannot be dismissed.
// `onCoverChange` hears whether the panel covers the page, so the frame can make
// what lies under it unreachable (focus, clicks, assistive technology).
export function IdentityGate({
  api,
  onCoverChange,
}: {
  readonly api: DesktopApi;
  readonly onCoverChange?: (covering: boolean) => void;
}) {
  const { t, language, setLanguage } = useLanguage();
  const { status, startAnswer, busy, failure, failureCode, connect, disconnect } = useIdentityGate(api);

  const phase = shownPhase(status);
  const signedIn = isSignedIn(phase);
  const errorCode = statusErrorCode(status);
  const covering = !(signedIn && !failure && errorCode === null);
  useEffect(() => {
    onCoverChange?.(covering);
  }, [onCoverChange, covering]);
  if (!covering) {
    return null;
  }

  return (
    <div className="dialog-backdrop identity-backdrop">
      <div
        className="identity-panel"
        role="dialog"
        aria-modal="true"
        aria-labelledby="identity-panel-title"
        aria-busy={busy}
      >
        <div className="identity-panel__header">
          <div className="identity-panel__brand">
            <BrandMark />
            <div>
              <p className="overline">VornelithRouter</p>
              <h2 id="identity-panel-title">{t('identity.title')}</h2>
            </div>
          </div>
          <div className="identity-panel__status">
            <span className="signal">{t(`identity.phase.${phase}`)}</span>
            {/* The gate covers the settings, so the language is switched here too. */}
            <select
              className="identity-panel__language"
              aria-label={t('settings.language')}
              value={language}
              onChange={(event) => setLanguage(event.target.value === 'en' ? 'en' : 'zh-CN')}
            >
              <option value="zh-CN">{t('settings.chinese')}</option>
              <option value="en">{t('settings.english')}</option>
            </select>
          </div>
        </div>
        <div className="identity-panel__copy">
          <p>{t('identity.keyIndependent')}</p>
          {status?.revocation_pending === true && <p role="status">{t('identity.remotePending')}</p>}
          {startAnswer !== null && (
            <div className="identity-panel__code" role="status">
              <p>{t('identity.confirm', { code: startAnswer.short_code })}</p>
              <p className="identity-panel__short-code">{startAnswer.short_code}</p>
              <code className="identity-panel__uri">
                <Address value={startAnswer.verification_uri} />
              </code>
            </div>
          )}
          {(failure || errorCode !== null) && (
            <p className="identity-panel__error" role="alert">
              {t(failureCode === NOT_CONFIGURED ? 'identity.error.notConfigured' : errorTextKey(errorCode))}
            </p>
          )}
        </div>
        <div className="action-row identity-panel__actions">
          {!signedIn && (
            <button type="button" className="control-button" disabled={busy} onClick={connect}>
              {t('identity.connect')}
            </button>
          )}
          {(phase === 'authorizing' || phase === 'expired') && (
            <button type="button" className="text-button" disabled={busy} onClick={disconnect}>
              {t('identity.disconnect')}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
