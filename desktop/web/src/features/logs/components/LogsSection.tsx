import { useCallback, useEffect, useRef, useState, type ChangeEvent } from 'react';
import { WithAddresses } from '@/components/Address';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import { addTexts } from '@/lib/i18n/dictionaries';
import { logsTexts } from '@/lib/i18n/families/logs';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import { exportSupportBundle } from '@/lib/supportBundle';
import {
  appLogLines,
  LOG_COMPONENTS,
  LOG_LEVELS,
  LOG_LIMIT,
  linePosition,
  type Filter,
  type LogComponent,
  type LogLevel,
  type LogSource,
} from '../logLines';

// This section's texts come in its own chunk, added before it first draws.
addTexts(logsTexts);

export interface LogsSectionProps {
  readonly api: DesktopApi;
}

function isOneOf<T extends string>(values: readonly T[], value: string): value is T {
  return (values as readonly string[]).includes(value);
}

export function LogsSection({ api }: LogsSectionProps) {
  const { t } = useLanguage();
  const [source, setSource] = useState<LogSource>('router');
  const [level, setLevel] = useState<Filter<LogLevel>>('all');
  const [component, setComponent] = useState<Filter<LogComponent>>('all');
  const [lines, setLines] = useState<readonly string[]>([]);
  const [loading, setLoading] = useState(true);
  // The message is kept as a text, in the language current when it was set.
  const [status, setStatus] = useState('');
  const counter = useRef(0);

  const load = useCallback(
    async (from: LogSource, byLevel: Filter<LogLevel>, byComponent: Filter<LogComponent>) => {
      counter.current += 1;
      const mine = counter.current;
      setLoading(true);
      setStatus('');
      try {
        const next =
          from === 'router'
            ? (await api.getRouterLogs(LOG_LIMIT)).lines
            : appLogLines((await api.getAppLogs(LOG_LIMIT)).records, byLevel, byComponent);
        if (counter.current === mine) setLines(next);
      } catch {
        if (counter.current === mine) setStatus(t('logs.error.load'));
      } finally {
        if (counter.current === mine) setLoading(false);
      }
    },
    [api, t],
  );

  useEffect(() => {
    void load('router', 'all', 'all');
    return () => {
      counter.current += 1;
    };
    // Only on entry; later loads follow the user's choices (a new language does not reload).
    // eslint-disable-next-line react-hooks/exhaustive-deps -- load changes with the language
  }, [api]);

  const onSource = (event: ChangeEvent<HTMLSelectElement>) => {
    const next: LogSource = event.target.value === 'app' ? 'app' : 'router';
    setSource(next);
    void load(next, level, component);
  };
  const onLevel = (event: ChangeEvent<HTMLSelectElement>) => {
    const value = event.target.value;
    const next: Filter<LogLevel> = isOneOf(LOG_LEVELS, value) ? value : 'all';
    setLevel(next);
    void load(source, next, component);
  };
  const onComponent = (event: ChangeEvent<HTMLSelectElement>) => {
    const value = event.target.value;
    const next: Filter<LogComponent> = isOneOf(LOG_COMPONENTS, value) ? value : 'all';
    setComponent(next);
    void load(source, level, next);
  };

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  // What an action says is brought into view: the foot that says it may be below the window.
  const statusLine = useRef<HTMLSpanElement>(null);
  const [said, setSaid] = useState(0);
  useEffect(() => {
    if (said > 0) statusLine.current?.scrollIntoView?.({ block: 'nearest' });
  }, [said]);
  const say = (key: string, params?: Readonly<Record<string, string>>) => {
    if (!alive.current) return;
    setStatus(t(key, params));
    setSaid((count) => count + 1);
  };

  const onOpenLocation = async () => {
    setStatus('');
    try {
      await api.openLogLocation();
      say('logs.opened');
    } catch {
      say('logs.error.open');
    }
  };

  const onCopyDiagnostics = async () => {
    setStatus('');
    try {
      const { summary } = await api.collectDiagnostics();
      await api.writeClipboardText(summary);
      say('logs.copied');
      return;
    } catch {
      // The desktop keeps a local snapshot even while the manager cannot answer.
    }
    try {
      const { summary } = await api.getDiagnosticSnapshot();
      await api.writeClipboardText(summary);
      say('logs.copiedSnapshot');
    } catch {
      say('logs.error.copy');
    }
  };

  const onExport = async () => {
    setStatus('');
    const outcome = await exportSupportBundle(api);
    say(outcome.key, outcome.params);
  };

  const appOnly = source !== 'app';
  let body;
  if (lines.length === 0) {
    body = (
      <p className="log-empty">
        {loading ? t('logs.loading') : t(source === 'app' ? 'logs.emptyApp' : 'logs.empty')}
      </p>
    );
  } else {
    body = (
      <ol>
        {lines.map((line, index) => (
          // Log lines repeat; their position is their identity.
          <li key={index}>
            <span className="log-screen__number">{linePosition(index)}</span>
            <code>
              <WithAddresses text={line} />
            </code>
          </li>
        ))}
      </ol>
    );
  }

  return (
    <section className="logs-panel" aria-labelledby="logs-heading">
      <div className="logs-toolbar">
        <div>
          <p className="overline">{t('logs.overline')}</p>
          <h2 id="logs-heading">{t('logs.heading', { count: LOG_LIMIT })}</h2>
        </div>
        <div className="logs-actions">
          <button type="button" className="text-button" disabled={loading} onClick={() => void load(source, level, component)}>
            {t('logs.refresh')}
          </button>
          <button type="button" className="text-button" onClick={() => void onOpenLocation()}>
            {t('logs.openLocation')}
          </button>
          <button type="button" className="control-button" onClick={() => void onCopyDiagnostics()}>
            {t('logs.copyDiagnostics')}
          </button>
          <button type="button" className="text-button" onClick={() => void onExport()}>
            {t('logs.exportBundle')}
          </button>
        </div>
      </div>
      <div className="logs-filters">
        <label>
          {t('logs.source')}
          <select value={source} onChange={onSource}>
            <option value="router">{t('logs.source.router')}</option>
            <option value="app">{t('logs.source.app')}</option>
          </select>
        </label>
        <label>
          {t('logs.filter.level')}
          <select value={level} onChange={onLevel} disabled={appOnly}>
            <option value="all">{t('logs.filter.all')}</option>
            {LOG_LEVELS.map((value) => (
              <option key={value} value={value}>
                {t(`logs.level.${value}`)}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t('logs.filter.component')}
          <select value={component} onChange={onComponent} disabled={appOnly}>
            <option value="all">{t('logs.filter.all')}</option>
            {LOG_COMPONENTS.map((value) => (
              <option key={value} value={value}>
                {t(`logs.component.${value}`)}
              </option>
            ))}
          </select>
        </label>
      </div>
      <div className="log-screen log-screen--scroll" role="log" aria-live="polite" aria-busy={loading} tabIndex={0}>
        {body}
      </div>
      <div className="logs-foot">
        <span>{t('logs.boundary')}</span>
        <span ref={statusLine} role="status">
          {status}
        </span>
      </div>
    </section>
  );
}
