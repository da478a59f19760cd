import { useEffect, useRef, useState, type ClipboardEvent, type FormEvent } from 'react';
import { ConfirmDialog } from '@/components/ConfirmDialog';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import { readFailureCode } from '@/lib/bridge/failure';
import type { CredentialStatus, DesktopPaths } from '@/lib/bridge/types';
import { addTexts } from '@/lib/i18n/dictionaries';
import { apikeyTexts } from '@/lib/i18n/families/apikey';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import { readCredentialStatus } from '@/lib/bridge/credential';
import { acceptedKey, credentialErrorKey, refusedPaste, type KeyRefusal } from '../api/credential';

// This section's texts come in its own chunk, added before it first draws.
addTexts(apikeyTexts);

export interface ApiKeySectionProps {
  readonly api: DesktopApi;
}

const REFUSALS: ReadonlySet<string> = new Set<KeyRefusal>(['apikey.error.length', 'apikey.error.control']);

const NO_KEY: CredentialStatus = { present: false, fingerprint: '', saved_at: null };

function codeOf(reason: unknown): string | null {
  return readFailureCode(reason, '') || null;
}

export function ApiKeySection({ api }: ApiKeySectionProps) {
  const { t, language } = useLanguage();
  const [status, setStatus] = useState<CredentialStatus | null>(null);
  const [paths, setPaths] = useState<DesktopPaths | null>(null);
  const [revealed, setRevealed] = useState(false);
  const [action, setAction] = useState<'save' | 'delete' | null>(null);
  const [errorKey, setErrorKey] = useState('');
  const [confirming, setConfirming] = useState(false);
  // Raised when a deletion ends; the focus moves once the screen shows its result.
  const [deletionsDone, setDeletionsDone] = useState(0);
  const inFlight = useRef(false);
  const focusBack = useRef<HTMLElement | null>(null);
  const alive = useRef(true);
  const input = useRef<HTMLInputElement>(null);
  const deleteButton = useRef<HTMLButtonElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);

  useEffect(() => {
    alive.current = true;
    void Promise.allSettled([api.getCredential(), api.getDesktopPaths()]).then(([credential, dirs]) => {
      if (!alive.current) return;
      const read = credential.status === 'fulfilled' ? readCredentialStatus(credential.value) : null;
      setStatus(read ?? NO_KEY);
      if (read === null) {
        setErrorKey(credentialErrorKey(credential.status === 'rejected' ? codeOf(credential.reason) : null));
      }
      if (dirs.status === 'fulfilled') setPaths(dirs.value);
      else setErrorKey('apikey.error.load');
    });
    return () => {
      alive.current = false;
    };
  }, [api]);

  useEffect(() => {
    if (deletionsDone > 0) (deleteButton.current ?? heading.current)?.focus();
  }, [deletionsDone]);

  const clearField = () => {
    if (input.current !== null) input.current.value = '';
    setRevealed(false);
  };

  // A refusal names what the field held; once it holds a key that may be sent, it is stale.
  const onInput = (text: string) => {
    if (REFUSALS.has(errorKey) && 'key' in acceptedKey(text)) setErrorKey('');
  };

  const onPaste = (event: ClipboardEvent<HTMLInputElement>) => {
    if (!refusedPaste(event.clipboardData.getData('text/plain'))) return;
    event.preventDefault();
    clearField();
    setErrorKey('apikey.error.control');
  };

  const onSave = async (event: FormEvent) => {
    event.preventDefault();
    if (inFlight.current || action !== null) return;
    const accepted = acceptedKey(input.current?.value ?? '');
    if ('refused' in accepted) {
      clearField();
      setErrorKey(accepted.refused);
      return;
    }
    const { key } = accepted;
    inFlight.current = true;
    setAction('save');
    setErrorKey('');
    try {
      const answer = readCredentialStatus(await api.saveCredential(key));
      if (alive.current && answer !== null) setStatus(answer);
    } catch (reason) {
      if (alive.current) setErrorKey(credentialErrorKey(codeOf(reason)));
    } finally {
      if (alive.current) {
        clearField();
        setAction(null);
      }
      inFlight.current = false;
    }
  };

  const openConfirm = () => {
    const active = document.activeElement;
    focusBack.current = active instanceof HTMLElement && active !== document.body ? active : null;
    setConfirming(true);
  };
  const cancelConfirm = () => {
    setConfirming(false);
    (focusBack.current ?? deleteButton.current)?.focus();
    focusBack.current = null;
  };
  const confirmDelete = async () => {
    setConfirming(false);
    focusBack.current = null;
    if (inFlight.current || action !== null) return;
    inFlight.current = true;
    setAction('delete');
    setErrorKey('');
    try {
      const answer = readCredentialStatus(await api.deleteCredential());
      if (alive.current) {
        if (answer !== null) setStatus(answer);
        clearField();
      }
    } catch (reason) {
      if (alive.current) setErrorKey(credentialErrorKey(codeOf(reason)));
    } finally {
      inFlight.current = false;
      if (alive.current) {
        setAction(null);
        setDeletionsDone((count) => count + 1);
      }
    }
  };

  const state = status === null ? 'loading' : status.present ? 'saved' : 'absent';
  const busy = action !== null;
  const savedAt =
    status?.saved_at != null && !Number.isNaN(Date.parse(status.saved_at))
      ? new Intl.DateTimeFormat(language, { dateStyle: 'medium', timeStyle: 'short' }).format(Date.parse(status.saved_at))
      : '';
  let submitLabel = t(status?.present === true ? 'apikey.replace' : 'apikey.save');
  if (action === 'save') submitLabel = t('apikey.saving');

  return (
    <section className="apikey-panel" aria-labelledby="apikey-heading">
      <div className="apikey-heading">
        <p className="overline">{t('apikey.overline')}</p>
        <h2 id="apikey-heading" ref={heading} tabIndex={-1}>
          {t('apikey.heading')}
        </h2>
      </div>
      {errorKey !== '' && (
        <p className="apikey-alert" role="alert">
          {t(errorKey)}
        </p>
      )}
      <div className="apikey-card" data-state={state}>
        <div className="apikey-card__status" aria-live="polite">
          <span className="apikey-card__indicator" aria-hidden="true" />
          <div className="apikey-card__status-text">
            <strong>{t(`apikey.status.${state}`)}</strong>
            <p className="apikey-card__status-note">{t('apikey.status.note')}</p>
          </div>
          {status?.present === true && (
            <dl className="apikey-card__meta">
              <div>
                <dt>{t('apikey.fingerprint')}</dt>
                <dd>...{status.fingerprint}</dd>
              </div>
              <div>
                <dt>{t('apikey.savedAt')}</dt>
                <dd>{savedAt}</dd>
              </div>
            </dl>
          )}
        </div>
        <form className="apikey-card__form" onSubmit={(event) => void onSave(event)}>
          <label htmlFor="apikey-input">{t('apikey.label')}</label>
          <div className="apikey-card__input-row">
            <input
              ref={input}
              id="apikey-input"
              type={revealed ? 'text' : 'password'}
              autoComplete="off"
              spellCheck={false}
              placeholder={t('apikey.input.placeholder')}
              disabled={busy}
              onPaste={onPaste}
              onChange={(event) => onInput(event.target.value)}
            />
            <button
              type="button"
              className="text-button"
              aria-pressed={revealed}
              disabled={busy}
              onClick={() => setRevealed((shown) => !shown)}
            >
              {t(revealed ? 'apikey.hide' : 'apikey.show')}
            </button>
          </div>
          <div className="apikey-card__actions">
            <button type="submit" className="control-button" disabled={busy}>
              {submitLabel}
            </button>
            {status?.present === true && (
              <button
                ref={deleteButton}
                type="button"
                className="text-button apikey-delete"
                disabled={busy}
                onClick={openConfirm}
              >
                {t(action === 'delete' ? 'apikey.deleting' : 'apikey.delete')}
              </button>
            )}
          </div>
        </form>
        <dl className="apikey-card__location">
          <dt>{t('apikey.storage.label')}</dt>
          <dd>{paths === null ? t('apikey.path.loading') : <code>{paths.credentials_path}</code>}</dd>
        </dl>
        <div className="apikey-card__tips">
          <strong>{t('apikey.explainer.usage.heading')}</strong>
          <ul>
            <li>{t('apikey.explainer.usage.agentFiles')}</li>
            <li>{t('apikey.explainer.usage.catalog')}</li>
          </ul>
          <p className="apikey-card__tips-note">{t('apikey.explainer.storage.note.linux')}</p>
        </div>
      </div>
      {confirming && (
        <ConfirmDialog
          title={t('apikey.deleteConfirm.title')}
          description={t('apikey.deleteConfirm.description')}
          confirmLabel={t('apikey.deleteConfirm.confirm')}
          cancelLabel={t('apikey.deleteConfirm.cancel')}
          danger
          onConfirm={() => void confirmDelete()}
          onCancel={cancelConfirm}
        />
      )}
    </section>
  );
}
