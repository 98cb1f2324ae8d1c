// Runs second, in the page's world of every top-level document: defines
// window.ipc.postMessage(text). Messages travel through a detached element
// that only the isolated world listens on, so page scripts can neither
// read them nor speak for another origin, and document.open() can't cut
// the line.
(function () {
  'use strict';
  const PORT_EVENT = '__tessaron_ipc_port';
  const MESSAGE_EVENT = '__tessaron_ipc_message';
  const dispatch = EventTarget.prototype.dispatchEvent;
  const apply = Reflect.apply;
  const MessageEvent = CustomEvent;
  const text = String;
  // Dropped here already, before the copy into the other world.
  const MAX_MESSAGE = __TESSARON_MAX_MESSAGE__;
  const port = document.createElement('tessaron-ipc-port');
  if (apply(dispatch, window, [new FocusEvent(PORT_EVENT, { relatedTarget: port, cancelable: true })])) {
    console.warn('[Tessaron] the page channel is not connected');
  }
  const ipc = Object.freeze({
    postMessage(message) {
      const detail = text(message);
      if (detail.length > MAX_MESSAGE) return;
      apply(dispatch, port, [new MessageEvent(MESSAGE_EVENT, { detail })]);
    },
  });
  Object.defineProperty(window, 'ipc', { value: ipc, writable: false, enumerable: false, configurable: false });
})();
