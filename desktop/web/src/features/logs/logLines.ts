import type { AppLogRecord } from '@/lib/bridge/types';

export const LOG_LEVELS = ['error', 'warn', 'info', 'debug'] as const;
export const LOG_COMPONENTS = [
  'lifecycle',
  'updater',
  'router',
  'command',
  'settings',
  'credential',
  'identity',
  'agent',
  'workbench',
] as const;
export type LogLevel = (typeof LOG_LEVELS)[number];
export type LogComponent = (typeof LOG_COMPONENTS)[number];
export type LogSource = 'router' | 'app';
export type Filter<T> = 'all' | T;

// Both sources ask for this many entries, and the heading says so.
export const LOG_LIMIT = 200;

function detailText(detail: unknown): string {
  if (typeof detail !== 'object' || detail === null || Array.isArray(detail)) {
    return '';
  }
  return Object.entries(detail as Record<string, unknown>)
    .map(([name, value]) => `${name}=${typeof value === 'string' ? value : JSON.stringify(value)}`)
    .join(' ');
}

export function formatAppLogLine(record: AppLogRecord): string {
  const parts = [
    record.ts,
    record.level,
    record.component,
    record.event,
    record.code,
    record.stage,
    record.outcome,
    detailText(record.detail),
  ];
  return parts.filter((part): part is string => typeof part === 'string' && part !== '').join(' ');
}

export function appLogLines(
  records: readonly AppLogRecord[],
  level: Filter<LogLevel>,
  component: Filter<LogComponent>,
): string[] {
  return records
    .filter((record) => level === 'all' || record.level === level)
    .filter((record) => component === 'all' || record.component === component)
    .map(formatAppLogLine);
}

// 001, 002, ...; positions past 999 as they are.
export function linePosition(index: number): string {
  return String(index + 1).padStart(3, '0');
}
