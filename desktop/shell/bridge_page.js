// The page's side of the native bridge, in the page's own script world, top frame only.
//
//   window.__LORQ_SHELL__.invoke(command, args)  -> Promise of the JSON answer; a refusal
//                                                   rejects with the JSON value native sent
//   window.__LORQ_SHELL__.listen(event, handler) -> Promise of a listener id; the handler
//                                                   gets {event, id, payload}
//   window.__LORQ_SHELL__.unlisten(event, id)    -> Promise, once the handler is gone
//
// Calls travel as window messages to the bridge's isolated world, which alone holds the native
// message handler; frames other than this one cannot. A call that carries bytes goes as a
// request of the shell's ipc scheme to an address only this script knows.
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

  // A call that carries bytes (a pasted or dropped file) goes to native as one request of the
  // shell's ipc scheme, its message written as bytes: as a string, a message of tens of
  // megabytes would be copied into the bridge's world, copied again to native code and turned
  // into UTF-8 there. The address holds a secret of this start that only this script knows.
  const IPC = 'ipc://localhost/@LORQ_IPC_SECRET@';
  // Taken before the page's own scripts run, as `post` is: what the page puts in its place
  // never sees the address.
  const request = window.fetch.bind(window);
  const encoder = new TextEncoder();

  // A Uint8Array among the arguments travels as its bytes, after the call's JSON text, so an
  // image crosses to native once and as itself (as JSON's array of its numbers, a message is
  // 3.6 times the image and both ends spend seconds writing and reading it). The body:
  //
  //   <nonce> <length of piece 0> <length of piece 1> ...\n<JSON text><piece 0><piece 1>...
  //
  // where the JSON text holds the string "lorq-bytes:<nonce>:<k>" in place of piece k. The
  // nonce is random for each call, so no string of the page can equal a mark.
  function message(id, command, args) {
    // The nonce is drawn at the first piece: most calls (the gate's status every 5 s) carry none.
    let nonce = null;
    const pieces = [];
    const text = JSON.stringify({ id, cmd: String(command), args: args === undefined ? {} : args }, (key, value) => {
      if (!(value instanceof Uint8Array)) return value;
      if (nonce === null) {
        nonce = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join('-');
      }
      pieces.push(value);
      return 'lorq-bytes:' + nonce + ':' + (pieces.length - 1);
    });
    if (pieces.length === 0) return { text };
    const head = encoder.encode(nonce + pieces.map((piece) => ' ' + piece.length).join('') + '\n');
    const json = encoder.encode(text);
    let size = head.length + json.length;
    for (const piece of pieces) size += piece.length;
    const out = new Uint8Array(size);
    out.set(head, 0);
    out.set(json, head.length);
    let n = head.length + json.length;
    for (const piece of pieces) {
      out.set(piece, n);
      n += piece.length;
    }
    return { bytes: out };
  }

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let call;
      try {
        call = message(id, command, args);
      } catch (error) {
        reject(String(error));
        return;
      }
      if (call.text !== undefined) {
        pending.set(id, { resolve, reject });
        post(INVOKE + call.text, '*');
        return;
      }
      const failed = () => reject('command ' + String(command) + ' did not reach the application');
      request(IPC, { method: 'POST', body: call.bytes, cache: 'no-store', credentials: 'omit' })
        .then((response) => response.text())
        .then((text) => {
          let reply;
          try { reply = JSON.parse(text); } catch (_) { failed(); return; }
          if (reply.ok) resolve(reply.value); else reject(reply.value);
        }, failed);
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
