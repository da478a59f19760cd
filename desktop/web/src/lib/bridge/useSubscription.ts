import { useEffect, useRef } from 'react';
import type { Unsubscribe } from './desktopApi';

// Holds one event subscription for as long as the calling component exists.
// An unsubscribe function that arrives after the component went away is
// called at once, so no handler outlives its screen; a failed subscription
// is ignored, and nothing the bridge still sends on it reaches the handler.
// The latest handler is always the one called.
export function useSubscription<A extends unknown[]>(
  subscribe: (handler: (...args: A) => void) => Promise<Unsubscribe>,
  handler: (...args: A) => void,
): void {
  const latest = useRef(handler);
  latest.current = handler;

  useEffect(() => {
    let tornDown = false;
    let failed = false;
    let unsubscribe: Unsubscribe | undefined;
    subscribe((...args: A) => {
      if (!tornDown && !failed) {
        latest.current(...args);
      }
    }).then(
      (drop) => {
        if (tornDown) {
          drop();
        } else {
          unsubscribe = drop;
        }
      },
      () => {
        failed = true;
      },
    );
    return () => {
      tornDown = true;
      unsubscribe?.();
    };
  }, [subscribe]);
}
