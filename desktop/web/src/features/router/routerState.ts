import { sameValue } from '@/lib/sameValue';
import type { ListenConfig, PollError, PollSnapshot, RouterHealth, RouterStatus } from '@/lib/bridge/types';
import {
  clearResolvedError,
  healthStateOf,
  isRouterRunning,
  isSidecarCode,
  type Operation,
  type RouterErrorKey,
} from './routerView';

export interface DiagnosticsMessage {
  readonly key: string;
  readonly params?: Readonly<Record<string, string>>;
  readonly role: 'status' | 'alert';
}

// What the router screen holds; everything goes when the screen is left.
export interface RouterScreenState {
  readonly status: RouterStatus | null;
  readonly health: RouterHealth | null;
  readonly operation: Operation;
  readonly startFailed: boolean;
  readonly statusUnreadable: boolean;
  readonly checkingHealth: boolean;
  readonly componentsInvalid: boolean;
  readonly statusError: PollError | null;
  readonly errorKey: RouterErrorKey;
  readonly lastRevision: number;
  readonly clock: number;
  readonly listenConfig: ListenConfig | null;
  readonly listenConfigError: string | null;
  readonly diagnostics: DiagnosticsMessage | null;
  readonly observation: ObservationState | null;
  // The revision of the snapshot that reported the port taken again; -1 otherwise.
  readonly reoccupiedRevision: number;
}

export type ObservationState = 'observing' | 'released' | 'reoccupied';

export const INITIAL_ROUTER_STATE: RouterScreenState = {
  status: null,
  health: null,
  operation: null,
  startFailed: false,
  statusUnreadable: false,
  checkingHealth: false,
  componentsInvalid: false,
  statusError: null,
  errorKey: '',
  lastRevision: -1,
  clock: 0,
  listenConfig: null,
  listenConfigError: null,
  diagnostics: null,
  observation: null,
  reoccupiedRevision: -1,
};

export type RouterAction =
  | { readonly type: 'snapshot'; readonly snapshot: PollSnapshot; readonly now: number }
  | { readonly type: 'tick'; readonly now: number }
  | { readonly type: 'listen-config'; readonly config: ListenConfig }
  | { readonly type: 'listen-config-failed'; readonly code: string }
  | { readonly type: 'load-failed'; readonly code: string }
  | { readonly type: 'start-begin' }
  | { readonly type: 'stop-begin' }
  | { readonly type: 'status'; readonly status: RouterStatus; readonly dropHealth: boolean }
  | { readonly type: 'operation-end' }
  | { readonly type: 'start-failed'; readonly code: string; readonly runningAfterRefresh: boolean }
  | { readonly type: 'stop-failed' }
  | { readonly type: 'health-begin' }
  | { readonly type: 'health'; readonly health: RouterHealth }
  | { readonly type: 'health-failed' }
  | { readonly type: 'health-end' }
  | { readonly type: 'diagnostics'; readonly message: DiagnosticsMessage | null }
  | { readonly type: 'clear-error' }
  | { readonly type: 'drop-health' };

function sidecarInvalid(state: RouterScreenState): RouterScreenState {
  return { ...state, componentsInvalid: true, errorKey: 'router.error.sidecarReinstall' };
}

// Whether the screen would show the same: everything but the revision and the clock,
// which only ages the health (its stale instant has a timer of its own). `shownHealth`
// says what of a health answer counts.
function showsTheSame(
  a: RouterScreenState,
  b: RouterScreenState,
  shownHealth: (health: RouterHealth | null) => unknown = (health) => health,
): boolean {
  return (
    healthStateOf(a.health, a.clock, a.checkingHealth) === healthStateOf(b.health, b.clock, b.checkingHealth) &&
    sameValue(
      { ...a, lastRevision: 0, clock: 0, health: shownHealth(a.health) },
      { ...b, lastRevision: 0, clock: 0, health: shownHealth(b.health) },
    )
  );
}

// Whether a newer state draws the same screen as the one drawn: as `showsTheSame`, but a
// health check that only moved its `checked_at` within the minute shown ("Last checked"
// reads hours and minutes) draws nothing new either. The health is checked every 10 s
// while the window shows; the screen then draws about once a minute, not on every check.
// The state kept is the newest, so the stale instant follows the newest check.
export function drawsTheSame(drawn: RouterScreenState, next: RouterScreenState): boolean {
  return showsTheSame(drawn, next, (health) =>
    health === null ? null : { status: health.status, minute: Math.floor(Date.parse(health.checked_at) / 60_000) },
  );
}

// A snapshot that changes nothing shown keeps the state object as it is, so the screen
// does not render again (the poll publishes about every 2 s, mostly the same). Its
// revision is not kept either: an older one arriving later can only say the same.
export function applyPollSnapshot(state: RouterScreenState, snapshot: PollSnapshot, now: number): RouterScreenState {
  if (snapshot.revision <= state.lastRevision) {
    return state;
  }
  const next = nextFromSnapshot(state, snapshot, now);
  return showsTheSame(state, next) ? state : next;
}

function nextFromSnapshot(state: RouterScreenState, snapshot: PollSnapshot, now: number): RouterScreenState {
  let next: RouterScreenState = { ...state, lastRevision: snapshot.revision, clock: now };
  const observation = snapshot.release_observation?.state ?? null;
  if (observation !== state.observation) {
    next = {
      ...next,
      observation,
      reoccupiedRevision: observation === 'reoccupied' ? snapshot.revision : -1,
    };
  }
  const status = snapshot.status ?? null;
  if (status !== null) {
    next = { ...next, status };
    if (snapshot.status_error === undefined) {
      next = {
        ...next,
        startFailed: false,
        statusUnreadable: false,
        statusError: null,
        errorKey: clearResolvedError(next.errorKey, status),
      };
    }
  }
  if (snapshot.health !== undefined) {
    next = { ...next, health: snapshot.health };
    if (snapshot.health_error === undefined && next.errorKey === 'router.error.health') {
      next = { ...next, errorKey: '' };
    }
  }
  if (status !== null && !isRouterRunning(status)) {
    next = { ...next, health: null };
  }
  const code = snapshot.status_error?.code ?? '';
  next = { ...next, statusError: snapshot.status_error ?? null };
  if (isSidecarCode(code)) {
    next = sidecarInvalid(next);
  } else if (code !== '') {
    next = { ...next, statusUnreadable: true, errorKey: 'router.error.load' };
    const stage = snapshot.status_error?.stage ?? '';
    if (stage !== '' && next.status !== null) {
      next = { ...next, status: { ...next.status, manager_stage: stage, manager_code: code } };
    }
  }
  if (snapshot.health_error !== undefined && code === '') {
    next = { ...next, errorKey: 'router.error.health' };
  }
  return next;
}

export function routerReducer(state: RouterScreenState, action: RouterAction): RouterScreenState {
  switch (action.type) {
    case 'snapshot':
      return applyPollSnapshot(state, action.snapshot, action.now);
    case 'tick':
      return { ...state, clock: action.now };
    case 'listen-config':
      return { ...state, listenConfig: action.config, listenConfigError: null };
    case 'listen-config-failed':
      return { ...state, listenConfig: null, listenConfigError: action.code };
    case 'load-failed':
      if (isSidecarCode(action.code)) {
        return sidecarInvalid(state);
      }
      return {
        ...state,
        statusUnreadable: true,
        statusError: { code: action.code },
        errorKey: 'router.error.load',
      };
    case 'start-begin':
      return { ...state, operation: 'starting', startFailed: false, errorKey: '', observation: null, reoccupiedRevision: -1 };
    case 'stop-begin':
      return { ...state, operation: 'stopping', errorKey: '' };
    case 'status':
      return { ...state, status: action.status, health: action.dropHealth ? null : state.health };
    case 'operation-end':
      return { ...state, operation: null };
    case 'start-failed':
      if (action.code === 'ROUTER_DEGRADED' && action.runningAfterRefresh) {
        return { ...state, operation: null, startFailed: false };
      }
      if (isSidecarCode(action.code)) {
        return sidecarInvalid({ ...state, operation: null });
      }
      return { ...state, operation: null, startFailed: true, errorKey: 'router.error.start' };
    case 'stop-failed':
      return { ...state, operation: null, errorKey: 'router.error.stop' };
    case 'health-begin':
      return { ...state, checkingHealth: true, errorKey: '' };
    case 'health':
      return { ...state, health: action.health };
    case 'health-failed':
      return { ...state, errorKey: 'router.error.health' };
    case 'health-end':
      return { ...state, checkingHealth: false };
    case 'diagnostics':
      return { ...state, diagnostics: action.message };
    case 'clear-error':
      return { ...state, errorKey: '' };
    case 'drop-health':
      return { ...state, health: null };
  }
}
