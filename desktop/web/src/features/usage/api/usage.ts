import { credentialFailureKey } from '@/lib/bridge/credential';
import type { APIKeyUsage } from '@/lib/bridge/types';

// The usage answer as the section reads it: every figure a non-negative number, the
// optional parts dropped when malformed. A malformed whole answer is refused.

type Fields = Record<string, unknown>;

function objectOf(value: unknown): Fields | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Fields) : null;
}

function amount(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null;
}

const UNITS = ['requests', 'tokens', 'usd'] as const;
const PERIODS = ['day', 'week', 'month'] as const;

function readFigures(fields: Fields | null) {
  if (fields === null) return null;
  const requests = amount(fields.requests);
  const prompt = amount(fields.prompt_tokens);
  const completion = amount(fields.completion_tokens);
  const cost = amount(fields.cost);
  if (requests === null || prompt === null || completion === null || cost === null) return null;
  return { requests, prompt_tokens: prompt, completion_tokens: completion, cost };
}

function readQuota(value: unknown): APIKeyUsage['quota'] | undefined {
  const fields = objectOf(value);
  const used = amount(fields?.used);
  const unit = UNITS.find((known) => known === fields?.unit);
  if (fields === null || used === null || unit === undefined) return undefined;
  const limit = amount(fields.limit);
  return {
    used,
    unit,
    ...(limit !== null && { limit }),
    ...(typeof fields.resets_at === 'string' && { resets_at: fields.resets_at }),
  };
}

type ProviderLimit = NonNullable<APIKeyUsage['quotas']>[number];

function readProviderLimit(value: unknown): ProviderLimit | null {
  const fields = objectOf(value);
  const used = amount(fields?.used);
  const limit = amount(fields?.limit);
  const period = PERIODS.find((known) => known === fields?.period);
  if (fields === null || used === null || limit === null || period === undefined) return null;
  if (typeof fields.provider !== 'string' || typeof fields.resets_at !== 'string') return null;
  return { provider: fields.provider, period, used, limit, unit: 'usd', resets_at: fields.resets_at };
}

export function readUsage(value: unknown): APIKeyUsage | null {
  const fields = objectOf(value);
  const summary = readFigures(objectOf(fields?.summary));
  if (fields === null || summary === null || !Array.isArray(fields.by_model)) return null;
  const byModel = [];
  for (const entry of fields.by_model) {
    const row = objectOf(entry);
    const figures = readFigures(row);
    if (row === null || figures === null || typeof row.model !== 'string') return null;
    byModel.push({ model: row.model, ...figures });
  }
  const quota = readQuota(fields.quota);
  const quotas = Array.isArray(fields.quotas)
    ? fields.quotas.map(readProviderLimit).filter((limit): limit is ProviderLimit => limit !== null)
    : [];
  return {
    period: typeof fields.period === 'string' ? fields.period : '',
    summary,
    by_model: byModel,
    ...(quota !== undefined && { quota }),
    ...(quotas.length > 0 && { quotas }),
    ...(typeof fields.as_of === 'string' && { as_of: fields.as_of }),
  };
}

export function usageErrorKey(code: string | null): string {
  switch (code) {
    case 'USAGE_UNAVAILABLE':
      return 'apikey.usage.error.unavailable';
    case 'USAGE_AUTH_FAILED':
    case 'MODEL_AUTH_FAILED':
      return 'apikey.usage.error.auth';
    case 'USAGE_RESPONSE_INVALID':
      return 'apikey.usage.error.invalid';
    case 'USAGE_REQUEST_FAILED':
      return 'apikey.usage.error.request';
    case 'ROUTER_NOT_FOUND':
    case 'ROUTER_NOT_READY':
    case 'ROUTER_STATE_STALE':
    case 'MODEL_DISCOVERY_FAILED':
    case 'MODEL_CATALOG_STALE':
      return 'apikey.usage.error.router';
    default:
      return credentialFailureKey(code) ?? 'apikey.usage.error.load';
  }
}
