// The page's side of the native bridge, in the page's own script world, top frame only.
//
//   window.__LORQ_SHELL__.invoke(command, args)  -> Promise of the JSON answer; a refusal
//                                                   rejects with the JSON value native sent
//   window.__LORQ_SHELL__.listen(event, handler) -> Promise of a listener id; the handler
//                                                   gets {event, id, payload}
//   window.__LORQ_SHELL__.unlisten(event, id)    -> Promise, once the handler is gone
//
// Calls travel as window messages to the bridge's isolated world, which alone can reach
// native code; frames other than this one cannot.
(() => {
  'use strict';
  if (window.__LORQ_SHELL__) return;
  const INVOKE = 'lorq-invoke:';
  const REPLY = 'lorq-reply:';
  const EVENT = 'lorq-event:';
  const post = window.postMessage.bind(window);
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  window.addEventListener('message', (message) => {
    if (message.source !== window || typeof message.data !== 'string') return;
    if (message.data.startsWith(REPLY)) {
      let reply;
      try { reply = JSON.parse(message.data.slice(REPLY.length)); } catch (_) { return; }
      const call = pending.get(reply.id);
      if (!call) return;
      pending.delete(reply.id);
      if (reply.ok) call.resolve(reply.value); else call.reject(reply.value);
    } else if (message.data.startsWith(EVENT)) {
      let event;
      try { event = JSON.parse(message.data.slice(EVENT.length)); } catch (_) { return; }
      const handlers = listeners.get(event.event);
      if (!handlers) return;
      for (const [id, handler] of Array.from(handlers)) {
        try { handler({ event: event.event, id, payload: event.payload }); } catch (error) { console.error(error); }
      }
    }
  });

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let text;
      try {
        text = JSON.stringify({ id, cmd: String(command), args: args === undefined ? {} : args });
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, { resolve, reject });
      post(INVOKE + text, '*');
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const id = nextListener++;
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(id);
  }

  function unlisten(event, id) {
    const handlers = listeners.get(String(event));
    if (handlers) {
      handlers.delete(id);
      if (handlers.size === 0) listeners.delete(String(event));
    }
    return Promise.resolve();
  }

  Object.defineProperty(window, '__LORQ_SHELL__', {
    value: Object.freeze({ invoke, listen, unlisten }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
