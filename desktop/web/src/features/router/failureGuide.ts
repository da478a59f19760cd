import type { RouterStatus } from '@/lib/bridge/types';
import { redactSecrets } from '@/lib/validation/redaction';

// Sorting a router failure text into one of the guide's categories.

export const FAILURE_CATEGORIES = [
  'upstream',
  'credentials',
  'configuration',
  'log-storage',
  'local-port',
  'local-port-reserved',
  'process-launch',
  'process-identity',
  'readiness',
  'component-identity',
  'state-reconcile',
  'state-storage',
  'shutdown',
  'unexpected-exit',
  'process-exit',
  'sidecar-resolution',
  'spawn',
  'handshake',
  'protocol-parse',
  'watchdog-timeout',
  'internal',
] as const;
export type FailureCategory = (typeof FAILURE_CATEGORIES)[number];

const LISTEN_REFUSAL_CATEGORIES: Readonly<Record<string, FailureCategory>> = {
  access_denied: 'local-port-reserved',
};

const REASON_CATEGORIES: Readonly<Record<string, FailureCategory>> = {
  arguments_invalid: 'configuration',
  config_invalid: 'configuration',
  backend_start_failed: 'internal',
  log_open_failed: 'log-storage',
  tls_material_invalid: 'credentials',
  probe_setup_failed: 'configuration',
  upstream_probe_failed: 'upstream',
  listen_failed: 'local-port',
  shutdown_failed: 'shutdown',
  router_failure: 'internal',
};

const STAGE_CATEGORIES: Readonly<Record<string, FailureCategory>> = {
  log_directory: 'log-storage',
  log_open: 'log-storage',
  process_launch: 'process-launch',
  process_inspect: 'process-identity',
  readiness: 'readiness',
  identity_validate: 'component-identity',
  state_reconcile: 'state-reconcile',
  state_persist: 'state-storage',
  process_exit: 'process-exit',
  sidecar_resolution: 'sidecar-resolution',
  spawn: 'spawn',
  handshake: 'handshake',
  protocol_parse: 'protocol-parse',
  watchdog_timeout: 'watchdog-timeout',
  unexpected_exit: 'unexpected-exit',
};

export interface FailureDetails {
  readonly lastError: string;
  readonly lines: readonly string[];
}

export const MAX_FAILURE_LINES = 20;
const NO_DETAILS: FailureDetails = { lastError: '', lines: [] };

export function failureDetailsOf(status: RouterStatus | null): FailureDetails {
  if (status === null) {
    return NO_DETAILS;
  }
  const stage = status.manager_stage ?? '';
  const code = status.manager_code ?? '';
  const managerPart = stage !== '' && code !== '' ? `stage=${stage} code=${code}` : '';
  if (status.state !== 'start_failed' && managerPart === '') {
    return NO_DETAILS;
  }
  const joined = redactSecrets((status.recent_logs ?? []).join('\n')).split('\n').slice(-MAX_FAILURE_LINES);
  const lines = joined.length === 1 && joined[0] === '' ? [] : joined;
  const lastError = status.last_error !== undefined && status.last_error !== '' ? redactSecrets(status.last_error) : managerPart;
  return { lastError, lines };
}

export function hasFailureDetails(details: FailureDetails): boolean {
  return details.lastError !== '' || details.lines.length > 0;
}

const WHITE_SPACE = /\s/;

// The word after the first occurrence of `token` that starts the text or
// follows white space; the word must end the text or be followed by white space.
function wordAfter(candidate: string, token: string): string | null {
  let from = 0;
  for (;;) {
    const at = candidate.indexOf(token, from);
    if (at < 0) {
      return null;
    }
    if (at === 0 || WHITE_SPACE.test(candidate[at - 1] ?? '')) {
      const rest = candidate.slice(at + token.length);
      const word = /^[a-z_]*/.exec(rest)?.[0] ?? '';
      const after = rest[word.length];
      return after === undefined || WHITE_SPACE.test(after) ? word : '';
    }
    from = at + 1;
  }
}

function findLastMapped(
  candidates: readonly string[],
  token: string,
  table: Readonly<Record<string, FailureCategory>>,
): FailureCategory | null {
  for (let i = candidates.length - 1; i >= 0; i -= 1) {
    const word = wordAfter(candidates[i] ?? '', token);
    if (word !== null && Object.hasOwn(table, word)) {
      return table[word] ?? null;
    }
  }
  return null;
}

export function classifyRouterFailure(details: FailureDetails): FailureCategory {
  const candidates = [details.lastError, ...details.lines].filter((text) => text !== '');
  return (
    findLastMapped(candidates, 'listen_refusal=', LISTEN_REFUSAL_CATEGORIES) ??
    findLastMapped(candidates, 'reason=', REASON_CATEGORIES) ??
    findLastMapped(candidates, 'stage=', STAGE_CATEGORIES) ??
    (candidates.some((text) => text.includes('exited unexpectedly')) ? 'unexpected-exit' : 'internal')
  );
}

// A port as the override accepts it: one to five digits, 1 to 65535.
export function parseOverridePort(text: string): number | null {
  const trimmed = text.trim();
  if (!/^[0-9]{1,5}$/.test(trimmed)) {
    return null;
  }
  const port = Number(trimmed);
  return port >= 1 && port <= 65535 ? port : null;
}

export function listenOverrideMessageKey(code: string | null): string {
  switch (code) {
    case 'LISTEN_OVERRIDE_UNAVAILABLE':
      return 'router.listenOverride.unavailable';
    case 'LISTEN_OVERRIDE_RESTART_BLOCKED':
      return 'router.listenOverride.restartBlocked';
    case 'INVALID_PARAMS':
      return 'router.listenOverride.invalidPort';
    default:
      return 'router.listenOverride.failed';
  }
}
