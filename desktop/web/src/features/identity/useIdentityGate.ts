import { useCallback, useEffect, useRef, useState } from 'react';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import { readFailureCode } from '@/lib/bridge/failure';
import { sameValue } from '@/lib/sameValue';
import type { IdentityConnectAnswer, IdentityStatus } from '@/lib/bridge/types';
import { IDENTITY_POLL_INTERVAL_MS, isSignedIn, shownPhase, statusErrorCode } from './identity';

export interface IdentityGateState {
  readonly status: IdentityStatus | null;
  readonly startAnswer: IdentityConnectAnswer | null;
  readonly busy: boolean;
  readonly failure: boolean;
  // The code of the last action's failure, when it had one.
  readonly failureCode: string | null;
  readonly connect: () => void;
  readonly disconnect: () => void;
}

function isConnectAnswer(value: unknown): value is IdentityConnectAnswer {
  return typeof value === 'object' && value !== null;
}

// Watches the device identity for the life of the gate. One action runs at a
// time and refreshes pause meanwhile; the request counter drops every answer
// that a newer request, or the gate's end, has overtaken.
export function useIdentityGate(api: DesktopApi): IdentityGateState {
  const [status, setStatus] = useState<IdentityStatus | null>(null);
  const [startAnswer, setStartAnswer] = useState<IdentityConnectAnswer | null>(null);
  const [busy, setBusy] = useState(false);
  // A failed status read, and a failed action: the status read after an action does not
  // clear the action's failure, which stays until the next action or the sign-in.
  const [readFailed, setReadFailed] = useState(false);
  const [actionFailed, setActionFailed] = useState(false);
  const [failureCode, setFailureCode] = useState<string | null>(null);
  const counter = useRef(0);
  const inFlight = useRef(false);

  const refresh = useCallback(async () => {
    if (inFlight.current) {
      return;
    }
    counter.current += 1;
    const request = counter.current;
    try {
      const next = await api.getIdentityStatus();
      if (counter.current !== request) {
        return;
      }
      // The refresh runs every 5 s; an unchanged answer keeps the old object, so the gate
      // does not render again.
      setStatus((shown) => (sameValue(shown, next) ? shown : next));
      setReadFailed(statusErrorCode(next) !== null);
      if (isSignedIn(shownPhase(next))) {
        setActionFailed(false);
      }
      if (shownPhase(next) !== 'authorizing') {
        setStartAnswer(null);
      }
    } catch {
      if (counter.current === request) {
        setReadFailed(true);
      }
    }
  }, [api]);

  // A window closed to the tray costs nothing: while the page is hidden the refresh stops,
  // and it runs at once when the page shows again, then every 5 s as before.
  useEffect(() => {
    let timer: number | null = null;
    const start = () => {
      if (timer === null) timer = window.setInterval(() => void refresh(), IDENTITY_POLL_INTERVAL_MS);
    };
    const stop = () => {
      if (timer !== null) window.clearInterval(timer);
      timer = null;
    };
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') {
        stop();
      } else if (timer === null) {
        void refresh();
        start();
      }
    };
    void refresh();
    if (document.visibilityState !== 'hidden') start();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      stop();
      counter.current += 1;
    };
  }, [refresh]);

  const run = useCallback(
    async (action: 'connect' | 'disconnect') => {
      if (inFlight.current) {
        return;
      }
      inFlight.current = true;
      counter.current += 1;
      const request = counter.current;
      setBusy(true);
      setActionFailed(false);
      setFailureCode(null);
      try {
        if (action === 'connect') {
          const answer = await api.connectIdentity();
          if (counter.current === request && isConnectAnswer(answer)) {
            setStartAnswer(answer);
          }
        } else {
          await api.disconnectIdentity();
          if (counter.current === request) {
            setStartAnswer(null);
          }
        }
      } catch (reason) {
        if (counter.current === request) {
          setActionFailed(true);
          setFailureCode(readFailureCode(reason, '') || null);
        }
      } finally {
        inFlight.current = false;
        if (counter.current === request) {
          setBusy(false);
          void refresh();
        }
      }
    },
    [api, refresh],
  );

  const connect = useCallback(() => void run('connect'), [run]);
  const disconnect = useCallback(() => void run('disconnect'), [run]);

  return { status, startAnswer, busy, failure: readFailed || actionFailed, failureCode, connect, disconnect };
}
