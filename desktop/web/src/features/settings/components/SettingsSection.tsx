import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { WithAddresses } from '@/components/Address';
import { ConfirmDialog } from '@/components/ConfirmDialog';
import type { DesktopApi, Unsubscribe } from '@/lib/bridge/desktopApi';
import { readFailureCode } from '@/lib/bridge/failure';
import type { ComponentVersions, DesktopPaths, UpdateCheckResult, UpdateProgress } from '@/lib/bridge/types';
import { addTexts } from '@/lib/i18n/dictionaries';
import { settingsTexts } from '@/lib/i18n/families/settings';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import { THEMES, type Theme } from '@/lib/theme/theme';
import { useTheme } from '@/lib/theme/ThemeProvider';
import { redactSecrets } from '@/lib/validation/redaction';
import { pickLocalizedNotes, releaseDateOf, releaseHistoryEntries } from '../changelog';
import { ReleaseHistoryDialog } from './ReleaseHistoryDialog';

// This section's texts come in its own chunk, added before it first draws.
addTexts(settingsTexts);

export interface SettingsSectionProps {
  readonly api: DesktopApi;
  readonly updateResult: UpdateCheckResult | null;
  readonly checkingForUpdate: boolean;
  // The failure code of the last update check, null when it did not fail.
  readonly updateCheckError: string | null;
  readonly onCheckForUpdate: () => void;
}

type InstallState = 'idle' | 'downloading' | 'restarting' | 'error';
type Confirmation = { readonly kind: 'install-update' | 'uninstall'; readonly returnFocus: HTMLElement | null };

function objectOf(value: unknown): Record<string, unknown> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function readProgress(value: unknown): UpdateProgress | null {
  const fields = objectOf(value);
  const downloaded = fields?.downloaded;
  if (fields === null || typeof downloaded !== 'number') return null;
  return typeof fields.total === 'number' ? { downloaded, total: fields.total } : { downloaded };
}

export function nextThemeFor(key: string, current: Theme): Theme | null {
  const index = THEMES.indexOf(current);
  const last = THEMES.length - 1;
  switch (key) {
    case 'Home':
      return THEMES[0] ?? null;
    case 'End':
      return THEMES[last] ?? null;
    case 'ArrowRight':
    case 'ArrowDown':
      return THEMES[index === last ? 0 : index + 1] ?? null;
    case 'ArrowLeft':
    case 'ArrowUp':
      return THEMES[index === 0 ? last : index - 1] ?? null;
    default:
      return null;
  }
}

export function SettingsSection({
  api,
  updateResult,
  checkingForUpdate,
  updateCheckError,
  onCheckForUpdate,
}: SettingsSectionProps) {
  const { t, language, setLanguage } = useLanguage();
  const { theme, setTheme } = useTheme();
  const [autostart, setAutostartState] = useState<boolean | null>(null);
  const [autostartBusy, setAutostartBusy] = useState(false);
  const [versions, setVersions] = useState<ComponentVersions | null>(null);
  const [paths, setPaths] = useState<DesktopPaths | null>(null);
  const [uninstallBusy, setUninstallBusy] = useState(false);
  const [installState, setInstallState] = useState<InstallState>('idle');
  const [installCode, setInstallCode] = useState('');
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  // The release page's failure is said under its button, not in the status line at the end.
  const [githubFailed, setGithubFailed] = useState(false);
  const githubNotice = useRef<HTMLParagraphElement>(null);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [selectedVersion, setSelectedVersion] = useState<string | null>(null);
  const alive = useRef(true);
  const progressDrop = useRef<Unsubscribe | null>(null);
  const themeButtons = useRef(new Map<Theme, HTMLButtonElement>());

  useEffect(() => {
    alive.current = true;
    void Promise.allSettled([api.getAutostart(), api.getComponentVersions(), api.getDesktopPaths()]).then(
      ([auto, comp, dirs]) => {
        if (!alive.current) return;
        const autoFields = auto.status === 'fulfilled' ? objectOf(auto.value) : null;
        setAutostartState(autoFields?.enabled === true);
        if (comp.status === 'fulfilled') setVersions(comp.value);
        if (dirs.status === 'fulfilled') setPaths(dirs.value);
        const diagnostic = autoFields?.diagnostic;
        if (autoFields === null || (typeof diagnostic === 'string' && diagnostic !== '')) {
          setMessage('settings.error.autostartInit');
        } else if (comp.status === 'rejected' || dirs.status === 'rejected') {
          setMessage('settings.error.load');
        }
      },
    );
    return () => {
      alive.current = false;
      progressDrop.current?.();
      progressDrop.current = null;
    };
  }, [api]);

  useEffect(() => {
    if (githubFailed) githubNotice.current?.scrollIntoView?.({ block: 'nearest' });
  }, [githubFailed]);

  const clearMessages = () => {
    setMessage(null);
    setGithubFailed(false);
  };

  const onToggleAutostart = async () => {
    if (autostart === null || autostartBusy) return;
    setAutostartBusy(true);
    clearMessages();
    try {
      const verified = await api.setAutostart(!autostart);
      if (!alive.current) return;
      setAutostartState(verified === true);
      setMessage('settings.autostartChanged');
    } catch {
      if (alive.current) setMessage('settings.error.autostart');
    } finally {
      if (alive.current) setAutostartBusy(false);
    }
  };

  const onThemeKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const next = nextThemeFor(event.key, theme);
    if (next === null) return;
    event.preventDefault();
    setTheme(next);
    themeButtons.current.get(next)?.focus();
  };

  const update = updateResult?.update ?? null;
  const offered = updateResult?.available === true && update !== null;
  const ownNotes = update?.notes !== undefined ? pickLocalizedNotes(update.notes, language) : '';
  const notesText = ownNotes !== '' ? ownNotes : t('update.releaseNotesMissing');

  const install = async () => {
    if (!offered || update === null || installState === 'downloading' || installState === 'restarting') return;
    setInstallState('downloading');
    setInstallCode('');
    setProgress({ downloaded: 0 });
    try {
      progressDrop.current = await api.subscribeUpdateProgress((payload) => {
        const record = readProgress(payload);
        if (record !== null && alive.current) setProgress(record);
      });
      await api.installUpdate(update.version);
      if (alive.current) setInstallState('restarting');
    } catch (reason) {
      if (alive.current) {
        setInstallCode(redactSecrets(readFailureCode(reason, 'UNKNOWN')));
        setInstallState('error');
      }
    } finally {
      progressDrop.current?.();
      progressDrop.current = null;
    }
  };

  const uninstall = async () => {
    setUninstallBusy(true);
    clearMessages();
    try {
      await api.prepareForUninstall();
    } catch {
      if (alive.current) {
        setUninstallBusy(false);
        setMessage('settings.error.uninstall');
      }
    }
  };

  const onOpenGithub = async () => {
    clearMessages();
    try {
      await api.openGithubReleases();
    } catch {
      if (alive.current) setGithubFailed(true);
    }
  };

  const openConfirmation = (kind: Confirmation['kind']) =>
    setConfirmation({ kind, returnFocus: document.activeElement instanceof HTMLElement ? document.activeElement : null });
  const cancelConfirmation = () => {
    const back = confirmation?.returnFocus ?? null;
    setConfirmation(null);
    back?.focus();
  };
  const confirm = () => {
    const kind = confirmation?.kind;
    setConfirmation(null);
    if (kind === 'install-update') void install();
    if (kind === 'uninstall') void uninstall();
  };

  const unavailable = t('settings.unavailable');
  const total = progress?.total;
  const knownTotal = typeof total === 'number' && total !== 0 ? total : null;
  let statusLine;
  if (updateCheckError === 'UPDATE_NOT_CONFIGURED' && !checkingForUpdate) {
    // A build without an update service: trying again can never help.
    statusLine = (
      <p className="settings-block__status settings-block__status--info" role="status">
        {t('update.notConfigured')}
      </p>
    );
  } else if (updateCheckError !== null && !checkingForUpdate && updateResult?.available !== true) {
    statusLine = (
      <p className="settings-block__update-error" role="alert">
        {t('update.error.check')}
      </p>
    );
  } else {
    let key = 'update.statusUnavailable';
    if (checkingForUpdate) key = 'update.checking';
    else if (updateResult?.available === true) key = 'update.available';
    else if (updateResult !== null) key = 'update.current';
    statusLine = (
      <p className="settings-block__status settings-block__status--update" role="status">
        {t(key)}
      </p>
    );
  }

  return (
    <section className="settings-panel" aria-labelledby="settings-heading">
      <div className="settings-heading">
        <p className="overline">{t('settings.overline')}</p>
        <h2 id="settings-heading">{t('settings.heading')}</h2>
      </div>
      <div className="settings-grid">
        <section className="settings-block">
          <h3>{t('settings.general')}</h3>
          <div className="setting-row">
            <div>
              <strong>{t('settings.autostart')}</strong>
              <p>{t('settings.autostartDescription')}</p>
            </div>
            <div className="setting-row__control">
              <button
                type="button"
                role="switch"
                className={autostart === true ? 'toggle is-on' : 'toggle'}
                aria-checked={autostart === true}
                aria-label={t('settings.autostart')}
                disabled={autostart === null || autostartBusy}
                onClick={() => void onToggleAutostart()}
              />
              <span className="toggle-text">{t(autostart === true ? 'settings.on' : 'settings.off')}</span>
            </div>
          </div>
          <label className="setting-row setting-row--language">
            <div>
              <strong>{t('settings.language')}</strong>
              <p>{t('settings.languageDescription')}</p>
            </div>
            <span className="language-select">
              <select value={language} onChange={(event) => setLanguage(event.target.value === 'en' ? 'en' : 'zh-CN')}>
                <option value="zh-CN">{t('settings.chinese')}</option>
                <option value="en">{t('settings.english')}</option>
              </select>
            </span>
          </label>
          <div className="setting-row setting-row--theme">
            <div>
              <strong id="settings-theme-label">{t('settings.theme')}</strong>
              <p>{t('settings.themeDescription')}</p>
            </div>
            <div className="theme-picker" role="radiogroup" aria-labelledby="settings-theme-label" onKeyDown={onThemeKey}>
              {THEMES.map((option) => (
                <button
                  key={option}
                  ref={(element) => {
                    if (element === null) themeButtons.current.delete(option);
                    else themeButtons.current.set(option, element);
                  }}
                  type="button"
                  role="radio"
                  className={option === theme ? 'theme-option is-active' : 'theme-option'}
                  data-theme-preview={option}
                  aria-checked={option === theme}
                  tabIndex={option === theme ? 0 : -1}
                  onClick={() => setTheme(option)}
                >
                  <span className="theme-option__swatch" aria-hidden="true" />
                  {t(`settings.theme.${option}`)}
                </button>
              ))}
            </div>
          </div>
        </section>

        <section className="settings-block settings-block--versions">
          <div className="settings-block__heading">
            <h3>{t('settings.components')}</h3>
            <div className="settings-block__actions">
              <button type="button" className="text-button" aria-haspopup="dialog" onClick={() => setHistoryOpen(true)}>
                {t('update.historyAction')}
              </button>
              <button
                type="button"
                className="settings-github"
                aria-label={t('update.viewOnGitHub')}
                title={t('update.viewOnGitHub')}
                onClick={() => void onOpenGithub()}
              >
                <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" fill="currentColor">
                  <path d="M8 0a8 8 0 0 0-2.53 15.59c.4.07.55-.17.55-.38v-1.33c-2.23.48-2.7-1.07-2.7-1.07-.36-.92-.89-1.17-.89-1.17-.73-.5.05-.49.05-.49.8.06 1.23.83 1.23.83.72 1.22 1.87.87 2.33.67.07-.52.28-.87.5-1.07-1.78-.2-3.65-.89-3.65-3.95 0-.87.31-1.59.83-2.15-.08-.2-.36-1.02.08-2.12 0 0 .67-.21 2.2.82a7.6 7.6 0 0 1 4 0c1.53-1.04 2.2-.82 2.2-.82.44 1.1.16 1.92.08 2.12.51.56.82 1.28.82 2.15 0 3.07-1.87 3.75-3.65 3.95.29.25.54.73.54 1.48v2.2c0 .21.15.46.55.38A8 8 0 0 0 8 0Z" />
                </svg>
              </button>
              <button
                type="button"
                className="text-button"
                disabled={checkingForUpdate || installState === 'downloading' || installState === 'restarting'}
                onClick={onCheckForUpdate}
              >
                {t(checkingForUpdate ? 'update.checking' : 'update.checkAction')}
              </button>
            </div>
          </div>
          {githubFailed && (
            <p ref={githubNotice} className="settings-block__update-error settings-block__github-error" role="alert">
              {t('update.githubOpenFailed')}
            </p>
          )}
          <ol className="settings-version-list" aria-label={t('settings.components')}>
            <li>
              <span className="settings-version-list__tag">APP</span>
              <strong>{t('settings.appVersion')}</strong>
              <code>{versions?.version ?? unavailable}</code>
            </li>
            {versions?.external_router != null && (
              <li>
                <span className="settings-version-list__tag">EXT</span>
                <strong>{t('settings.externalRouter')}</strong>
                <code>{versions.external_router.version || unavailable}</code>
              </li>
            )}
          </ol>
          {offered && update !== null && (
            <div className="settings-block__update">
              <div className="settings-block__update-head">
                <strong>{t('update.available')}</strong>
                <span className="settings-block__update-version">{update.version}</span>
              </div>
              <div className="settings-block__update-versions">
                <div>
                  <span>{t('update.currentVersion')}</span>
                  <code>{updateResult?.current_version || versions?.version || unavailable}</code>
                </div>
                <div>
                  <span>{t('update.latestVersion')}</span>
                  <code>{update.version}</code>
                </div>
              </div>
              {update.published_at !== undefined && update.published_at.trim() !== '' && (
                <p className="settings-block__update-published">
                  {t('update.publishedAt', { date: releaseDateOf(update.published_at) })}
                </p>
              )}
              <div className="settings-block__update-notes">
                <span id="update-release-notes">{t('update.releaseNotes')}</span>
                <p className={ownNotes === '' ? 'is-missing' : undefined} aria-labelledby="update-release-notes" tabIndex={0}>
                  <WithAddresses text={notesText} />
                </p>
              </div>
              {installState === 'downloading' && progress !== null && (
                <div className="update-progress" role="status">
                  <div
                    className={knownTotal === null ? 'update-progress__track is-indeterminate' : 'update-progress__track'}
                    role="progressbar"
                    aria-label={t('update.downloadProgress')}
                    aria-valuemin={0}
                    aria-valuenow={progress.downloaded}
                    {...(knownTotal !== null && { 'aria-valuemax': knownTotal })}
                  >
                    <span
                      style={
                        knownTotal === null
                          ? undefined
                          : { width: `${Math.min((progress.downloaded / knownTotal) * 100, 100)}%` }
                      }
                    />
                  </div>
                  <span>
                    {knownTotal === null
                      ? t('update.progressUnknown', { downloaded: progress.downloaded })
                      : t('update.progressKnown', { downloaded: progress.downloaded, total: knownTotal })}
                  </span>
                </div>
              )}
              {installState === 'error' && (
                <p className="settings-block__update-error" role="alert">
                  {installCode === 'UPDATE_RESTART_BLOCKED'
                    ? t('update.error.restartBlocked')
                    : t('update.error.install', { code: installCode === '' ? 'UNKNOWN' : installCode })}
                </p>
              )}
              {installState === 'restarting' ? (
                <p className="settings-block__update-restarting" role="status">
                  {t('update.restarting')}
                </p>
              ) : (
                <button
                  type="button"
                  className="control-button settings-block__update-action"
                  disabled={installState === 'downloading'}
                  onClick={() => openConfirmation('install-update')}
                >
                  {t(installState === 'downloading' ? 'update.installing' : 'update.installAction')}
                </button>
              )}
            </div>
          )}
          {statusLine}
        </section>

        <section className="settings-block settings-block--locations">
          <h3>{t('settings.locations')}</h3>
          <dl>
            <div>
              <dt>{t('settings.dataLocation')}</dt>
              <dd title={paths?.data_dir ?? unavailable}>{paths?.data_dir ?? unavailable}</dd>
            </div>
            <div>
              <dt>{t('settings.logLocation')}</dt>
              <dd title={paths?.log_directory ?? unavailable}>{paths?.log_directory ?? unavailable}</dd>
            </div>
          </dl>
        </section>
      </div>

      {paths?.can_prepare_for_uninstall === true && (
        <section className="settings-block settings-block--danger">
          <div>
            <h3>{t('settings.prepareTitle')}</h3>
            <p>{t('settings.prepareDescription')}</p>
          </div>
          <button
            type="button"
            className="control-button control-button--stop"
            disabled={uninstallBusy}
            onClick={() => openConfirmation('uninstall')}
          >
            {t('settings.prepareAction')}
          </button>
        </section>
      )}

      <p className="settings-status" role="status">
        {message === null ? '' : t(message)}
      </p>

      {historyOpen && (
        <ReleaseHistoryDialog
          title={t('update.historyAction')}
          closeLabel={t('update.historyClose')}
          emptyLabel={t('update.historyEmpty')}
          entries={releaseHistoryEntries(language, update)}
          selectedVersion={selectedVersion}
          onSelect={setSelectedVersion}
          onClose={() => setHistoryOpen(false)}
        />
      )}
      {confirmation?.kind === 'install-update' && update !== null && (
        <ConfirmDialog
          title={t('update.installConfirmTitle')}
          description={t('update.installConfirm', { version: update.version })}
          notes={notesText}
          confirmLabel={t('update.installConfirmAction')}
          cancelLabel={t('dialog.cancel')}
          danger={false}
          onConfirm={confirm}
          onCancel={cancelConfirmation}
        />
      )}
      {confirmation?.kind === 'uninstall' && (
        <ConfirmDialog
          title={t('settings.prepareConfirmTitle')}
          description={t('settings.prepareConfirm')}
          confirmLabel={t('settings.prepareConfirmAction')}
          cancelLabel={t('dialog.cancel')}
          danger
          onConfirm={confirm}
          onCancel={cancelConfirmation}
        />
      )}
    </section>
  );
}
