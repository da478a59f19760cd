// Page side of the desktop shell's script bridge. The shell puts one frozen
// object into the top frame before the page's scripts run:
//
//   window.__LORQ_SHELL__.invoke(command, args)  promise of the JSON answer; a
//                                                refusal rejects with what native
//                                                sent (a command error object or
//                                                a plain text)
//   window.__LORQ_SHELL__.listen(event, handler) promise of a numeric listener id;
//                                                the handler gets {event, id, payload}
//   window.__LORQ_SHELL__.unlisten(event, id)    promise, once the listener is gone
//
// The rest of the page sees only `invoke` and `listen` below.

export type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export interface EventEnvelope {
  readonly event: string;
  readonly id: number;
  readonly payload: unknown;
}

export type EventHandler = (envelope: EventEnvelope) => void;
export type Unlisten = () => void;
export type Listen = (event: string, handler: EventHandler) => Promise<Unlisten>;

export interface ShellObject {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<unknown>;
  unlisten(event: string, id: number): Promise<unknown>;
}

export const BRIDGE_UNAVAILABLE = 'the desktop bridge is unavailable';

export interface ShellBridge {
  readonly invoke: Invoke;
  readonly listen: Listen;
}

export function createShellBridge(shell: () => ShellObject | undefined): ShellBridge {
  const invoke: Invoke = (command, args) => {
    const target = shell();
    if (target === undefined) {
      return Promise.reject(BRIDGE_UNAVAILABLE);
    }
    return target.invoke(command, args);
  };

  const listen: Listen = async (event, handler) => {
    const target = shell();
    if (target === undefined) {
      throw BRIDGE_UNAVAILABLE;
    }
    let active = true;
    const id = await target.listen(event, (envelope) => {
      if (active) {
        handler(envelope);
      }
    });
    if (typeof id !== 'number') {
      active = false;
      throw new Error('the desktop bridge answered no listener id');
    }
    // The local handler goes first, so nothing reaches it while the shell
    // drops the listener.
    return () => {
      if (!active) {
        return;
      }
      active = false;
      target.unlisten(event, id).catch(() => undefined);
    };
  };

  return { invoke, listen };
}

interface ShellHost {
  __LORQ_SHELL__?: ShellObject;
}

const windowBridge = createShellBridge(() => (window as ShellHost).__LORQ_SHELL__);

export const shellInvoke: Invoke = (command, args) => windowBridge.invoke(command, args);
export const shellListen: Listen = (event, handler) => windowBridge.listen(event, handler);
