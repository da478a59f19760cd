// The bridge's isolated world in the top frame: the only script that can reach native code.
// It forwards this frame's own calls and hands native events and answers back to the page.
(() => {
  'use strict';
  const INVOKE = 'lorq-invoke:';
  const REPLY = 'lorq-reply:';
  const EVENT = 'lorq-event:';
  const native = window.webkit.messageHandlers.lorq;
  const post = window.postMessage.bind(window);

  window.addEventListener('message', (message) => {
    // Only messages this frame sent to itself; a subframe's messages name another source.
    if (message.source !== window || typeof message.data !== 'string' || !message.data.startsWith(INVOKE)) return;
    native.postMessage(message.data.slice(INVOKE.length)).then((reply) => post(REPLY + reply, '*'), () => {});
  });

  Object.defineProperty(window, '__lorqEmit', {
    value: (text) => post(EVENT + text, '*'),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
