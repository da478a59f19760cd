// Page side of the desktop shell's script bridge: the WebKitGTK script-message
// handler "lorq". The rest of the page sees only `invoke` and `listen`.
//
// Page to shell: window.webkit.messageHandlers.lorq.postMessage({id, cmd, args})
//   id    a positive integer, unique for the life of the page
//   cmd   a window command name, or "event:listen" with args {event}, or
//         "event:unlisten" with args {event, id}
//   args  the arguments object, passed on unchanged
// Shell to page, exactly once for every message:
//   window.__lorqBridge.reply(id, ok, value)
//   ok true: value is the JSON result ("event:listen" answers the numeric
//   listener id, "event:unlisten" null); ok false: value is the rejection, the
//   command error object or a plain string.
// Shell to page, for every event emitted to the window, once per listener id:
//   window.__lorqBridge.emit({event, id, payload})

export type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export interface EventEnvelope {
  readonly event: string;
  readonly id: number;
  readonly payload: unknown;
}

export type EventHandler = (envelope: EventEnvelope) => void;
export type Unlisten = () => void;
export type Listen = (event: string, handler: EventHandler) => Promise<Unlisten>;

export interface BridgeMessage {
  readonly id: number;
  readonly cmd: string;
  readonly args: Record<string, unknown>;
}

export interface MessagePort {
  postMessage(message: BridgeMessage): unknown;
}

export interface BridgeReceiver {
  reply(id: number, ok: boolean, value: unknown): void;
  emit(envelope: EventEnvelope): void;
}

interface BridgeHost {
  webkit?: { messageHandlers?: { lorq?: MessagePort } };
  __lorqBridge?: BridgeReceiver;
}

export const LISTEN_COMMAND = 'event:listen';
export const UNLISTEN_COMMAND = 'event:unlisten';
export const BRIDGE_UNAVAILABLE = 'the desktop bridge is unavailable';

export interface ShellBridge {
  readonly invoke: Invoke;
  readonly listen: Listen;
}

// Builds invoke and listen over one message port; the receiver is installed
// on the host so the shell can answer.
export function createShellBridge(host: object, port: () => MessagePort | undefined): ShellBridge {
  let nextId = 1;
  const pending = new Map<number, { resolve: (value: unknown) => void; reject: (reason: unknown) => void }>();
  const handlers = new Map<number, { event: string; handler: EventHandler }>();

  const receiver: BridgeReceiver = {
    reply(id, ok, value) {
      const waiting = pending.get(id);
      if (waiting === undefined) {
        return;
      }
      pending.delete(id);
      if (ok) {
        waiting.resolve(value);
      } else {
        waiting.reject(value);
      }
    },
    emit(envelope) {
      const entry = handlers.get(envelope.id);
      if (entry !== undefined && entry.event === envelope.event) {
        entry.handler(envelope);
      }
    },
  };
  (host as BridgeHost).__lorqBridge = receiver;

  const invoke: Invoke = (cmd, args) => {
    const target = port();
    if (target === undefined) {
      return Promise.reject(BRIDGE_UNAVAILABLE);
    }
    const id = nextId;
    nextId += 1;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        target.postMessage({ id, cmd, args });
      } catch {
        pending.delete(id);
        reject(BRIDGE_UNAVAILABLE);
      }
    });
  };

  const listen: Listen = async (event, handler) => {
    const id = await invoke(LISTEN_COMMAND, { event });
    if (typeof id !== 'number') {
      throw new Error('the desktop bridge answered no listener id');
    }
    handlers.set(id, { event, handler });
    return () => {
      if (!handlers.delete(id)) {
        return;
      }
      invoke(UNLISTEN_COMMAND, { event, id }).catch(() => undefined);
    };
  };

  return { invoke, listen };
}

let windowBridge: ShellBridge | undefined;

function bridgeOfWindow(): ShellBridge {
  if (windowBridge === undefined) {
    windowBridge = createShellBridge(window, () => (window as BridgeHost).webkit?.messageHandlers?.lorq);
  }
  return windowBridge;
}

export const shellInvoke: Invoke = (command, args) => bridgeOfWindow().invoke(command, args);
export const shellListen: Listen = (event, handler) => bridgeOfWindow().listen(event, handler);
