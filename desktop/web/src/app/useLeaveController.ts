import { useCallback, useEffect, useRef, useState } from 'react';
import type { LeaveGuard, LeaveKind, RegisterLeaveGuard, RequestLeave } from '@/lib/navigation';

export interface LeaveRequest {
  readonly kind: LeaveKind;
  readonly confirm: () => void;
  readonly cancel: () => void;
  readonly restoreFocus: HTMLElement | null;
}

export interface LeaveController {
  readonly openRequest: LeaveRequest | null;
  readonly blockedCount: number;
  readonly requestLeave: RequestLeave;
  readonly registerLeaveGuard: RegisterLeaveGuard;
  readonly confirmOpenRequest: () => void;
  readonly cancelOpenRequest: () => void;
}

export const BLOCKED_NOTICE_MS = 5000;

const nothing = () => undefined;

function focusedElement(): HTMLElement | null {
  const active = document.activeElement;
  return active instanceof HTMLElement ? active : null;
}

// Puts every way of leaving unsaved Agent work (navigation, a screen's own
// leave action, quitting the application) through the one registered guard
// and the one leave dialog.
export function useLeaveController(): LeaveController {
  const guard = useRef<LeaveGuard | null>(null);
  // The open request is read synchronously: two requests in one tick must
  // see each other.
  const open = useRef<LeaveRequest | null>(null);
  const [openRequest, setOpenRequest] = useState<LeaveRequest | null>(null);
  const [blockedCount, setBlockedCount] = useState(0);

  const registerLeaveGuard = useCallback<RegisterLeaveGuard>((next) => {
    guard.current = next;
  }, []);

  const requestLeave = useCallback<RequestLeave>(
    (confirm, cancel = nothing, restoreFocus = null, kind = 'navigation') => {
      const current = open.current;
      if (current !== null) {
        // A quit question that meets a navigation dialog is refused; a second
        // quit question is answered by the open quit dialog.
        if (kind === 'native-quit' && current.kind !== 'native-quit') {
          cancel();
        }
        return;
      }
      const verdict = guard.current?.() ?? 'allow';
      if (verdict === 'block') {
        setBlockedCount((count) => count + 1);
        cancel();
        return;
      }
      setBlockedCount(0);
      if (verdict === 'allow') {
        confirm();
        return;
      }
      const request: LeaveRequest = {
        kind,
        confirm,
        cancel,
        restoreFocus: restoreFocus ?? focusedElement(),
      };
      open.current = request;
      setOpenRequest(request);
    },
    [],
  );

  const close = useCallback((confirmed: boolean) => {
    const request = open.current;
    if (request === null) {
      return;
    }
    open.current = null;
    setOpenRequest(null);
    if (confirmed) {
      request.confirm();
    } else {
      request.cancel();
      request.restoreFocus?.focus();
    }
  }, []);
  const confirmOpenRequest = useCallback(() => close(true), [close]);
  const cancelOpenRequest = useCallback(() => close(false), [close]);

  // Each block restarts the notice's time.
  useEffect(() => {
    if (blockedCount === 0) {
      return undefined;
    }
    const timer = window.setTimeout(() => setBlockedCount(0), BLOCKED_NOTICE_MS);
    return () => window.clearTimeout(timer);
  }, [blockedCount]);

  return { openRequest, blockedCount, requestLeave, registerLeaveGuard, confirmOpenRequest, cancelOpenRequest };
}
