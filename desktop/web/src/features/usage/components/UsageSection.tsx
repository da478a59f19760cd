import { useCallback, useEffect, useRef, useState } from 'react';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import { readCredentialStatus } from '@/lib/bridge/credential';
import { readFailureCode } from '@/lib/bridge/failure';
import type { APIKeyUsage } from '@/lib/bridge/types';
import { addTexts, type Language } from '@/lib/i18n/dictionaries';
import { apikeyTexts } from '@/lib/i18n/families/apikey';
import { usageTexts } from '@/lib/i18n/families/usage';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import { readUsage, usageErrorKey } from '../api/usage';
import {
  CALENDAR_PERIODS,
  DEFAULT_PERIOD,
  DEFAULT_SORT,
  formatCost,
  formatCount,
  formatPercent,
  formatQuotaAmount,
  formatTokens,
  formatUsageTime,
  nextSort,
  PAGE_SIZE,
  pageCount,
  percentOf,
  ROLLING_PERIODS,
  sameNames,
  sortedRows,
  toneOf,
  type Period,
  type Sort,
  type SortColumn,
} from '../usageRules';

// This section's texts come in its own chunk, added before it first draws.
addTexts(apikeyTexts, usageTexts);

export interface UsageSectionProps {
  readonly api: DesktopApi;
  readonly onNavigateToApiKeys: () => void;
}

type ProviderLimits = NonNullable<APIKeyUsage['quotas']>;
interface Selection {
  readonly names: readonly string[];
  readonly chosen: ReadonlySet<string>;
}
interface PageChoice {
  readonly page: number;
  readonly usage: APIKeyUsage;
  readonly selection: Selection | null;
  readonly sort: Sort;
}

const SORT_COLUMNS: readonly SortColumn[] = ['requests', 'tokens', 'cost'];
const METRIC_KEYS: Readonly<Record<SortColumn, string>> = {
  requests: 'apikey.usage.metric.requests',
  tokens: 'apikey.usage.metric.tokens',
  cost: 'apikey.usage.metric.cost',
};

type ModelRow = APIKeyUsage['by_model'][number];
function cellText(row: ModelRow, column: SortColumn, language: Language): string {
  switch (column) {
    case 'requests':
      return formatCount(row.requests, language);
    case 'tokens':
      return formatTokens(row.prompt_tokens + row.completion_tokens, language);
    case 'cost':
      return formatCost(row.cost, language);
  }
}

interface GaugeProps {
  readonly title: string;
  readonly amounts: string;
  readonly percent: number | null;
  readonly resetsAt: string | undefined;
}

function Gauge({ title, amounts, percent, resetsAt }: GaugeProps) {
  const { t, language } = useLanguage();
  const shown = percent === null ? '' : formatPercent(percent, language);
  return (
    <article className="apikey-usage__quota">
      <header>
        <div className="apikey-usage__quota-meta">
          <strong>{title}</strong>
          <span>{amounts}</span>
        </div>
        {percent !== null && <span className="apikey-usage__quota-percent">{shown}</span>}
      </header>
      {percent !== null && (
        <div
          className="apikey-usage__bar"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(percent)}
          aria-valuetext={shown}
          data-tone={toneOf(percent)}
        >
          <span style={{ width: `${percent}%` }} />
        </div>
      )}
      {resetsAt !== undefined && (
        <p>
          {t('apikey.usage.quota.resets')}: {formatUsageTime(resetsAt, language)}
        </p>
      )}
    </article>
  );
}

export function UsageSection({ api, onNavigateToApiKeys }: UsageSectionProps) {
  const { t, language } = useLanguage();
  const [keyPresent, setKeyPresent] = useState<boolean | null>(null);
  const [period, setPeriod] = useState<Period>(DEFAULT_PERIOD);
  const [usage, setUsage] = useState<APIKeyUsage | null>(null);
  const [loading, setLoading] = useState(false);
  const [errorKey, setErrorKey] = useState('');
  const [keptLimits, setKeptLimits] = useState<ProviderLimits | null>(null);
  const [sort, setSort] = useState<Sort>(DEFAULT_SORT);
  const [selection, setSelection] = useState<Selection | null>(null);
  const [pageChoice, setPageChoice] = useState<PageChoice | null>(null);
  const requests = useRef(0);
  const alive = useRef(true);

  const load = useCallback(
    async (which: Period, keep: boolean) => {
      requests.current += 1;
      const mine = requests.current;
      setLoading(true);
      setErrorKey('');
      if (!keep) setUsage(null);
      try {
        const answer = readUsage(await api.getAPIKeyUsage(which));
        if (!alive.current || requests.current !== mine) return;
        if (answer === null) {
          setUsage(null);
          setErrorKey('apikey.usage.error.invalid');
        } else {
          setUsage(answer);
          if (answer.quotas !== undefined && answer.quotas.length > 0) setKeptLimits(answer.quotas);
        }
      } catch (reason) {
        if (!alive.current || requests.current !== mine) return;
        setUsage(null);
        setErrorKey(usageErrorKey(readFailureCode(reason, '') || null));
      }
      setLoading(false);
    },
    [api],
  );

  useEffect(() => {
    alive.current = true;
    const failed = () => {
      if (!alive.current) return;
      setKeyPresent(true);
      setErrorKey('apikey.usage.error.load');
      requests.current += 1;
      setUsage(null);
      setLoading(false);
    };
    api.getCredential().then(
      (answer) => {
        if (!alive.current) return;
        const status = readCredentialStatus(answer);
        if (status === null) {
          failed();
        } else if (status.present) {
          setKeyPresent(true);
          void load(DEFAULT_PERIOD, false);
        } else {
          setKeyPresent(false);
          requests.current += 1;
          setUsage(null);
          setKeptLimits(null);
          setErrorKey('');
          setLoading(false);
        }
      },
      failed,
    );
    return () => {
      alive.current = false;
    };
  }, [api, load]);

  const onPeriod = (next: Period) => {
    setPeriod(next);
    if (keyPresent === true) void load(next, false);
  };

  const hasKey = keyPresent === true;
  let state = 'idle';
  if (!hasKey) state = 'need-key';
  else if (loading) state = 'loading';
  else if (errorKey !== '') state = 'error';
  else if (usage !== null) state = 'ready';

  const names = usage?.by_model.map((row) => row.model) ?? [];
  const applicable = selection !== null && sameNames(selection.names, names) ? selection : null;
  const chosen = applicable?.chosen ?? new Set(names);
  const allChosen = names.every((name) => chosen.has(name));
  const rows = usage === null ? [] : sortedRows(usage.by_model, chosen, sort);
  const pages = pageCount(rows.length);
  const pageApplies =
    pageChoice !== null && pageChoice.usage === usage && pageChoice.selection === applicable && pageChoice.sort === sort;
  const page = pageApplies ? Math.min(pageChoice.page, pages) : 1;
  const pageRows = rows.slice((page - 1) * PAGE_SIZE, page * PAGE_SIZE);

  const choose = (next: ReadonlySet<string>) => setSelection({ names, chosen: next });
  const toggle = (name: string) => {
    const next = new Set(chosen);
    if (next.has(name)) next.delete(name);
    else next.add(name);
    choose(next);
  };
  const goTo = (next: number) => {
    if (usage !== null) setPageChoice({ page: next, usage, selection: applicable, sort });
  };

  const limitsShown = hasKey && errorKey === '' && keptLimits !== null && keptLimits.length > 0;
  const quota = usage?.quota;
  const summary = usage?.summary;
  const empty =
    summary !== undefined &&
    summary.requests === 0 &&
    summary.prompt_tokens === 0 &&
    summary.completion_tokens === 0 &&
    usage?.by_model.length === 0;

  const amountsOf = (used: number, limit: number | undefined, unit: string) => {
    const format = (value: number) => formatQuotaAmount(value, unit, language);
    if (limit === undefined) return `${format(used)} · ${t('apikey.usage.quota.unlimited')}`;
    return `${format(used)} / ${format(limit)} · ${t('apikey.usage.quota.remaining')} ${format(Math.max(0, limit - used))}`;
  };

  return (
    <section className="apikey-panel usage-panel" aria-label={t('section.usage.title')}>
      {limitsShown ? (
        <section className="apikey-usage apikey-usage--limits" aria-label={t('apikey.usage.quotas.heading')}>
          <div className="apikey-usage__limits-head">
            <h3 className="apikey-usage__quotas-heading">{t('apikey.usage.quotas.heading')}</h3>
            <p className="apikey-usage__quotas-note">{t('apikey.usage.quotas.note')}</p>
          </div>
          <div className="apikey-usage__quotas">
            {keptLimits.map((limit) => (
              <Gauge
                key={`${limit.provider}/${limit.period}`}
                title={`${limit.provider === '*' ? t('apikey.usage.quotas.provider.all') : limit.provider} · ${t(
                  `apikey.usage.quotas.period.${limit.period}`,
                )}`}
                amounts={amountsOf(limit.used, limit.limit, 'usd')}
                percent={percentOf(limit.used, limit.limit)}
                resetsAt={limit.resets_at}
              />
            ))}
          </div>
        </section>
      ) : (
        hasKey &&
        quota !== undefined && (
          <section className="apikey-usage apikey-usage--limits" aria-label={t('apikey.usage.quota.heading')}>
            <Gauge
              title={t('apikey.usage.quota.heading')}
              amounts={amountsOf(quota.used, quota.limit, quota.unit)}
              percent={percentOf(quota.used, quota.limit)}
              resetsAt={quota.resets_at}
            />
          </section>
        )
      )}
      <section className="apikey-usage" data-state={state}>
        <div className="apikey-usage__header">
          <p className="overline">{t('apikey.usage.overline')}</p>
          <div className="apikey-usage__toolbar">
            <div className="apikey-usage__period-groups">
              {(
                [
                  ['rolling', ROLLING_PERIODS],
                  ['calendar', CALENDAR_PERIODS],
                ] as const
              ).map(([group, periods]) => (
                <div key={group} className="apikey-usage__period-group">
                  <span className="apikey-usage__period-group-label">{t(`apikey.usage.periodGroup.${group}`)}</span>
                  <div className="apikey-usage__periods" role="tablist" aria-label={t(`apikey.usage.periodGroup.${group}`)}>
                    {periods.map((option) => (
                      <button
                        key={option}
                        type="button"
                        role="tab"
                        className="apikey-usage__period"
                        aria-selected={option === period}
                        disabled={loading}
                        onClick={() => onPeriod(option)}
                      >
                        {t(`apikey.usage.period.${option}`)}
                      </button>
                    ))}
                  </div>
                </div>
              ))}
            </div>
            <button
              type="button"
              className="text-button"
              disabled={loading || !hasKey}
              onClick={() => void load(period, true)}
            >
              {t(loading ? 'apikey.usage.refreshing' : 'apikey.usage.refresh')}
            </button>
          </div>
        </div>
        <p className="apikey-usage__note">{t('apikey.usage.note')}</p>
        {!hasKey && (
          <div className="apikey-usage__placeholder">
            <p>{t('apikey.usage.needKey')}</p>
            <button type="button" className="text-button" onClick={onNavigateToApiKeys}>
              {t('agents.issue.toApiKeys')}
            </button>
          </div>
        )}
        {hasKey && loading && usage === null && <p className="apikey-usage__placeholder">{t('apikey.usage.loading')}</p>}
        {hasKey && errorKey !== '' && (
          <p className="apikey-usage__alert" role="alert">
            {t(errorKey)}
          </p>
        )}
        {hasKey && usage !== null && summary !== undefined && errorKey === '' && (
          <>
            <dl className="apikey-usage__metrics">
              <div>
                <dt>{t('apikey.usage.metric.requests')}</dt>
                <dd>{formatCount(summary.requests, language)}</dd>
              </div>
              <div>
                <dt>{t('apikey.usage.metric.tokens')}</dt>
                <dd>{formatTokens(summary.prompt_tokens + summary.completion_tokens, language)}</dd>
                <dd className="apikey-usage__metric-split">
                  {`${t('apikey.usage.metric.prompt')} ${formatTokens(summary.prompt_tokens, language)} · ${t(
                    'apikey.usage.metric.completion',
                  )} ${formatTokens(summary.completion_tokens, language)}`}
                </dd>
              </div>
              <div>
                <dt>{t('apikey.usage.metric.cost')}</dt>
                <dd>{formatCost(summary.cost, language)}</dd>
              </div>
            </dl>
            {empty && <p className="apikey-usage__placeholder">{t('apikey.usage.empty')}</p>}
            {!empty && names.length > 0 && (
              <section className="apikey-usage__models-block" aria-label={t('apikey.usage.models.heading')}>
                <div className="apikey-usage__tablebar">
                  <h3>{t('apikey.usage.models.heading')}</h3>
                  <details className="apikey-usage__filter">
                    <summary>
                      {t('apikey.usage.filter.label')}{' '}
                      <span className="apikey-usage__filter-state">
                        {allChosen
                          ? t('apikey.usage.filter.all')
                          : t('apikey.usage.filter.summary', { count: chosen.size, total: names.length })}
                      </span>
                    </summary>
                    <div className="apikey-usage__filter-menu">
                      <label className="apikey-usage__filter-option">
                        <input
                          type="checkbox"
                          checked={allChosen}
                          onChange={() => choose(allChosen ? new Set() : new Set(names))}
                        />
                        {t('apikey.usage.filter.all')}
                      </label>
                      {names.map((name) => (
                        <label key={name} className="apikey-usage__filter-option">
                          <input type="checkbox" checked={chosen.has(name)} onChange={() => toggle(name)} />
                          {name}
                        </label>
                      ))}
                    </div>
                  </details>
                </div>
                <div className="apikey-usage__models-body">
                  {rows.length === 0 ? (
                    <p className="apikey-usage__placeholder">{t('apikey.usage.filter.empty')}</p>
                  ) : (
                    <div className="apikey-usage__table-scroll">
                      {/* A narrow card draws each row as a block with its column names beside the
                          values; the explicit roles keep it a table for assistive technology,
                          which a changed display would otherwise take away. */}
                      <table className="apikey-usage__models" role="table">
                        <thead role="rowgroup">
                          <tr role="row">
                            <th scope="col" role="columnheader">
                              {t('apikey.usage.models.model')}
                            </th>
                            {SORT_COLUMNS.map((column) => {
                              const active = sort.column === column;
                              let arrow = '↕';
                              if (active) arrow = sort.direction === 'descending' ? '↓' : '↑';
                              return (
                                <th
                                  key={column}
                                  scope="col"
                                  role="columnheader"
                                  aria-sort={active ? sort.direction : 'none'}
                                >
                                  <button
                                    type="button"
                                    className="apikey-usage__sort"
                                    onClick={() => setSort(nextSort(sort, column))}
                                  >
                                    {t(METRIC_KEYS[column])} <span aria-hidden="true">{arrow}</span>
                                  </button>
                                </th>
                              );
                            })}
                          </tr>
                        </thead>
                        <tbody role="rowgroup">
                          {pageRows.map((row) => (
                            <tr key={row.model} role="row">
                              <th scope="row" role="rowheader">
                                {row.model}
                              </th>
                              {SORT_COLUMNS.map((column) => (
                                <td key={column} role="cell">
                                  {/* The header cell already names the column to assistive technology. */}
                                  <span className="apikey-usage__cell-label" aria-hidden="true">
                                    {t(METRIC_KEYS[column])}
                                  </span>
                                  <span className="apikey-usage__cell-value">{cellText(row, column, language)}</span>
                                </td>
                              ))}
                            </tr>
                          ))}
                          {Array.from({ length: PAGE_SIZE - pageRows.length }, (_, i) => (
                            <tr key={`filler-${i}`} className="apikey-usage__models-filler" aria-hidden="true">
                              <td colSpan={4}>{'\u00a0'}</td>
                            </tr>
                          ))}
                        </tbody>
                      </table>
                    </div>
                  )}
                </div>
                <nav className="apikey-usage__pagination" aria-label={t('apikey.usage.pagination.label')}>
                  <button type="button" className="apikey-usage__page" disabled={page <= 1} onClick={() => goTo(page - 1)}>
                    {t('apikey.usage.pagination.prev')}
                  </button>
                  <span className="apikey-usage__page-state">
                    {t('apikey.usage.pagination.summary', { page, total: pages })}
                  </span>
                  <button
                    type="button"
                    className="apikey-usage__page"
                    disabled={page >= pages}
                    onClick={() => goTo(page + 1)}
                  >
                    {t('apikey.usage.pagination.next')}
                  </button>
                </nav>
              </section>
            )}
            {usage.as_of !== undefined && (
              <p className="apikey-usage__asof">
                {t('apikey.usage.asOf')}: {formatUsageTime(usage.as_of, language)}
              </p>
            )}
          </>
        )}
      </section>
    </section>
  );
}
