import type { APIKeyUsage } from '@/lib/bridge/types';
import type { Language } from '@/lib/i18n/dictionaries';

export const ROLLING_PERIODS = ['1h', '12h', '24h', '7d', '30d'] as const;
export const CALENDAR_PERIODS = ['today', 'this_week', 'this_month'] as const;
export type Period = (typeof ROLLING_PERIODS)[number] | (typeof CALENDAR_PERIODS)[number];
export const DEFAULT_PERIOD: Period = '7d';
export const PAGE_SIZE = 10;
export const USAGE_TIME_ZONE = 'Asia/Shanghai';

export type SortColumn = 'requests' | 'tokens' | 'cost';
export interface Sort {
  readonly column: SortColumn;
  readonly direction: 'ascending' | 'descending';
}
export const DEFAULT_SORT: Sort = { column: 'requests', direction: 'descending' };

export type ModelRow = APIKeyUsage['by_model'][number];

export function nextSort(current: Sort, column: SortColumn): Sort {
  if (current.column === column) {
    return { column, direction: current.direction === 'descending' ? 'ascending' : 'descending' };
  }
  return { column, direction: 'descending' };
}

function valueOf(row: ModelRow, column: SortColumn): number {
  if (column === 'tokens') return row.prompt_tokens + row.completion_tokens;
  return column === 'cost' ? row.cost : row.requests;
}

// Equal values keep their answer order (Array.prototype.sort is stable).
export function sortedRows(rows: readonly ModelRow[], selected: ReadonlySet<string>, sort: Sort): ModelRow[] {
  const sign = sort.direction === 'descending' ? -1 : 1;
  return rows
    .filter((row) => selected.has(row.model))
    .sort((a, b) => sign * (valueOf(a, sort.column) - valueOf(b, sort.column)));
}

export function pageCount(rows: number): number {
  return Math.max(1, Math.ceil(rows / PAGE_SIZE));
}

export function sameNames(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((name, i) => name === b[i]);
}

export function percentOf(used: number, limit: number | undefined): number | null {
  if (limit === undefined || limit <= 0) return null;
  return Math.min(100, Math.max(0, (used / limit) * 100));
}

export function toneOf(percent: number): 'healthy' | 'warning' | 'danger' {
  if (percent > 70) return 'danger';
  if (percent > 30) return 'warning';
  return 'healthy';
}

export function formatCount(value: number, language: Language): string {
  return new Intl.NumberFormat(language).format(value);
}

export function formatTokens(value: number, language: Language): string {
  const count = formatCount(value, language);
  if (value < 1_000_000) return count;
  const millions = new Intl.NumberFormat(language, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(
    value / 1_000_000,
  );
  return `${count}(${millions}M)`;
}

export function formatCost(value: number, language: Language): string {
  return new Intl.NumberFormat(language, {
    style: 'currency',
    currency: 'USD',
    minimumFractionDigits: 2,
    maximumFractionDigits: 4,
  }).format(value);
}

export function formatQuotaAmount(value: number, unit: string, language: Language): string {
  if (unit !== 'usd') return formatCount(value, language);
  return new Intl.NumberFormat(language, {
    style: 'currency',
    currency: 'USD',
    minimumFractionDigits: 2,
    maximumFractionDigits: 2,
  }).format(value);
}

export function formatPercent(value: number, language: Language): string {
  return new Intl.NumberFormat(language, { style: 'percent', maximumFractionDigits: 1 }).format(value / 100);
}

export function formatUsageTime(text: string, language: Language): string {
  const time = Date.parse(text);
  if (Number.isNaN(time)) return text;
  return new Intl.DateTimeFormat(language, {
    dateStyle: 'medium',
    timeStyle: 'short',
    timeZone: USAGE_TIME_ZONE,
  }).format(time);
}
