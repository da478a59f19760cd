import type { ListenConfig, PollError, PollSnapshot, RouterHealth, RouterStatus } from '@/lib/bridge/types';

// The router screen's edge: snapshots, statuses and health records are read
// field by field, so a malformed answer never reaches the rules as if it
// were well formed. A field of the wrong type counts as absent.

type Fields = Record<string, unknown>;

function objectOf(value: unknown): Fields | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Fields) : null;
}

function textField(fields: Fields, key: string): string | undefined {
  const value = fields[key];
  return typeof value === 'string' ? value : undefined;
}

const STATUS_TEXT_FIELDS = ['owner', 'listen_addr', 'last_error', 'manager_stage', 'manager_code'] as const;

export function readRouterStatus(value: unknown): RouterStatus | null {
  const fields = objectOf(value);
  const state = fields === null ? undefined : textField(fields, 'state');
  if (fields === null || state === undefined) {
    return null;
  }
  const status: { -readonly [K in keyof RouterStatus]: RouterStatus[K] } = { state };
  for (const key of STATUS_TEXT_FIELDS) {
    const text = textField(fields, key);
    if (text !== undefined) status[key] = text;
  }
  if (typeof fields.pid === 'number') status.pid = fields.pid;
  if (Array.isArray(fields.recent_logs)) {
    status.recent_logs = fields.recent_logs.filter((line): line is string => typeof line === 'string');
  }
  return status;
}

export function readRouterHealth(value: unknown): RouterHealth | null {
  const fields = objectOf(value);
  if (fields === null) {
    return null;
  }
  const status = textField(fields, 'status');
  const checkedAt = textField(fields, 'checked_at');
  return status === undefined ? null : { status, checked_at: checkedAt ?? '' };
}

function readPollError(value: unknown): PollError | undefined {
  const fields = objectOf(value);
  if (fields === null) {
    return undefined;
  }
  const code = textField(fields, 'code') ?? '';
  const stage = textField(fields, 'stage');
  return stage === undefined ? { code } : { code, stage };
}

const OBSERVATION_STATES = ['observing', 'released', 'reoccupied'] as const;

export function readPollSnapshot(value: unknown): PollSnapshot | null {
  const fields = objectOf(value);
  const revision = fields?.revision;
  if (fields === null || typeof revision !== 'number' || !Number.isFinite(revision)) {
    return null;
  }
  const status = readRouterStatus(fields.status);
  const health = readRouterHealth(fields.health);
  const statusError = readPollError(fields.status_error);
  const healthError = readPollError(fields.health_error);
  const observationState = objectOf(fields.release_observation)?.state;
  const observation = OBSERVATION_STATES.find((state) => state === observationState);
  return {
    revision,
    ...(status !== null && { status }),
    ...(health !== null && { health }),
    ...(statusError !== undefined && { status_error: statusError }),
    ...(healthError !== undefined && { health_error: healthError }),
    ...(observation !== undefined && { release_observation: { state: observation } }),
  };
}

export function readListenConfig(value: unknown): ListenConfig | null {
  const fields = objectOf(value);
  if (fields === null) {
    return null;
  }
  const listen = textField(fields, 'listen_addr');
  const factory = textField(fields, 'factory_default');
  const overridden = fields.overridden;
  if (listen === undefined || factory === undefined || typeof overridden !== 'boolean') {
    return null;
  }
  return { listen_addr: listen, factory_default: factory, overridden };
}
