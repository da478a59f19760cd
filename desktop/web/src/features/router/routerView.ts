import type { PollError, RouterHealth, RouterStatus } from '@/lib/bridge/types';
import { redactSecrets } from '@/lib/validation/redaction';

// The router screen's rules as pure functions of what it holds.

export type HealthState = 'checking' | 'unknown' | 'stale' | 'healthy' | 'degraded';

export type RouterView =
  | 'not-started'
  | 'starting'
  | 'healthy'
  | 'degraded'
  | 'external'
  | 'occupied'
  | 'failed'
  | 'unavailable'
  | 'reinstall'
  | 'stopping'
  | 'legacy';

export type RouterOverlay = 'stale' | 'pending';
export type Tone = 'idle' | 'active' | 'warning' | 'danger';
export type Light = 'off' | 'red' | 'yellow' | 'green';
export type Operation = 'starting' | 'stopping' | null;

export type RouterErrorKey =
  | ''
  | 'router.error.load'
  | 'router.error.start'
  | 'router.error.stop'
  | 'router.error.health'
  | 'router.error.sidecarReinstall';

// A health result is current for this long after its check.
export const HEALTH_FRESH_MS = 30_000;

export const VIEW_LOOK: Readonly<Record<RouterView, { prefix: string; tone: Tone; light: Light }>> = {
  'not-started': { prefix: 'router.state.notStarted', tone: 'idle', light: 'off' },
  starting: { prefix: 'router.state.starting', tone: 'active', light: 'yellow' },
  healthy: { prefix: 'router.state.healthy', tone: 'active', light: 'green' },
  degraded: { prefix: 'router.state.degraded', tone: 'warning', light: 'yellow' },
  external: { prefix: 'router.state.external', tone: 'active', light: 'green' },
  occupied: { prefix: 'router.state.occupied', tone: 'danger', light: 'red' },
  failed: { prefix: 'router.state.failed', tone: 'danger', light: 'red' },
  unavailable: { prefix: 'router.state.unavailable', tone: 'warning', light: 'yellow' },
  reinstall: { prefix: 'router.state.reinstall', tone: 'danger', light: 'red' },
  stopping: { prefix: 'router.state.stopping', tone: 'warning', light: 'yellow' },
  legacy: { prefix: 'router.state.legacy', tone: 'warning', light: 'yellow' },
};

export const OVERLAY_PREFIX: Readonly<Record<RouterOverlay, string>> = {
  stale: 'router.state.stale',
  pending: 'router.state.pending',
};

const RUNNING_STATES: ReadonlySet<string> = new Set(['desktop_owned', 'external_compatible', 'degraded']);

export function isRouterRunning(status: RouterStatus | null | undefined): boolean {
  return status !== null && status !== undefined && RUNNING_STATES.has(status.state);
}

export function isSidecarCode(code: string): boolean {
  return code === 'SIDECAR_MISSING' || code === 'SIDECAR_INVALID';
}

export function healthStateOf(health: RouterHealth | null, clock: number, checking: boolean): HealthState {
  if (checking) {
    return 'checking';
  }
  if (health === null) {
    return 'unknown';
  }
  const checkedAt = Date.parse(health.checked_at);
  if (Number.isNaN(checkedAt) || clock - checkedAt > HEALTH_FRESH_MS) {
    return 'stale';
  }
  if (health.status === 'unknown') {
    return 'unknown';
  }
  return health.status === 'ok' ? 'healthy' : 'degraded';
}

export interface ViewInputs {
  readonly status: RouterStatus | null;
  readonly healthState: HealthState;
  readonly operation: Operation;
  readonly startFailed: boolean;
  readonly statusUnreadable: boolean;
  readonly componentsInvalid: boolean;
}

export function deriveRouterView(inputs: ViewInputs): RouterView {
  const state = inputs.status?.state;
  if (inputs.operation !== null) {
    return inputs.operation;
  }
  if (inputs.componentsInvalid) {
    return 'reinstall';
  }
  if (inputs.startFailed || state === 'start_failed' || state === 'stale') {
    return 'failed';
  }
  if (inputs.statusUnreadable) {
    if (state === 'unknown_occupant') return 'occupied';
    if (state === 'legacy_managed') return 'legacy';
    return 'unavailable';
  }
  const healthy = inputs.healthState === 'healthy';
  switch (state) {
    case 'starting':
      return 'starting';
    case 'stopping':
      return 'stopping';
    case 'desktop_owned':
      return healthy ? 'healthy' : 'degraded';
    case 'external_compatible':
      return healthy ? 'external' : 'degraded';
    case 'degraded':
      return 'degraded';
    case 'unknown_occupant':
      return 'occupied';
    case 'legacy_managed':
      return 'legacy';
    default:
      return 'not-started';
  }
}

// A running router whose health is not current replaces the plain degraded
// texts; one whose own state is degraded keeps them.
export function overlayOf(
  view: RouterView,
  status: RouterStatus | null,
  healthState: HealthState,
): RouterOverlay | null {
  if (view !== 'degraded' || status?.state === 'degraded') {
    return null;
  }
  if (healthState === 'stale') return 'stale';
  if (healthState === 'unknown') return 'pending';
  return null;
}

// Which error survives a readable status.
export function clearResolvedError(key: RouterErrorKey, status: RouterStatus): RouterErrorKey {
  if (key === 'router.error.load') return '';
  if (key === 'router.error.start' && isRouterRunning(status)) return '';
  if (key === 'router.error.stop' && status.state === 'absent') return '';
  return key;
}

export function formatStatusError(error: PollError | null): string {
  const code = redactSecrets(error !== null && error.code !== '' ? error.code : 'UNKNOWN');
  const stage = error?.stage ?? '';
  return stage === '' ? code : `${code} / ${redactSecrets(stage)}`;
}

export interface GuardInputs {
  readonly view: RouterView;
  readonly status: RouterStatus | null;
  readonly operation: Operation;
  readonly checkingHealth: boolean;
  readonly listenChanging: boolean;
  readonly componentsInvalid: boolean;
}

export function canStart(g: GuardInputs): boolean {
  return (
    g.operation === null &&
    !g.checkingHealth &&
    !g.listenChanging &&
    !g.componentsInvalid &&
    (g.view === 'not-started' || g.view === 'failed' || g.view === 'legacy')
  );
}

const STOPPABLE_STATES: ReadonlySet<string> = new Set(['desktop_owned', 'degraded', 'legacy_managed']);

export function canStop(g: GuardInputs): boolean {
  return (
    g.operation === null &&
    !g.checkingHealth &&
    !g.listenChanging &&
    g.status?.owner === 'desktop' &&
    STOPPABLE_STATES.has(g.status.state)
  );
}

export function canRetryHealth(g: GuardInputs): boolean {
  return isRouterRunning(g.status) && g.operation === null && !g.checkingHealth;
}
