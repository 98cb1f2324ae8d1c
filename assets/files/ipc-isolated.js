// Runs first, in the application's isolated world of every top-level
// document: it alone can reach the native channel. It takes the private
// port from the main world once and labels every message with this
// document's true origin.
(function () {
  'use strict';
  const PORT_EVENT = '__tessaron_ipc_port';
  const MESSAGE_EVENT = '__tessaron_ipc_message';
  // The native side's cap in bytes of UTF-8; a text longer in UTF-16 units
  // is surely longer in bytes, and the native side checks the bytes.
  const MAX_MESSAGE = __TESSARON_MAX_MESSAGE__;
  const early = [];
  let native = null;

  function onMessage(event) {
    // self.origin is the document's origin ("null" when sandboxed); read it
    // before detail, whose structured clone can run page code.
    const origin = self.origin;
    let text;
    try {
      text = event.detail;
    } catch (err) {
      return;
    }
    if (typeof text !== 'string') return;
    event.stopImmediatePropagation();
    if (text.length > MAX_MESSAGE) return;
    if (native) native.post(text, origin);
    else early.push([text, origin]);
  }

  function onPort(event) {
    // The first port wins: ours is handed over before any page script runs.
    window.removeEventListener(PORT_EVENT, onPort, true);
    const port = event.relatedTarget;
    if (!port || port.nodeType !== 1 || port.isConnected) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    port.addEventListener(MESSAGE_EVENT, onMessage);
  }
  window.addEventListener(PORT_EVENT, onPort, true);

/*__QWEBCHANNEL__*/

  function connect() {
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const target = channel.objects.ipc;
      for (const [text, origin] of early.splice(0)) target.post(text, origin);
      native = target;
    });
  }
  (function waitForTransport() {
    if (typeof qt !== 'undefined' && qt.webChannelTransport) connect();
    else setTimeout(waitForTransport, 2);
  })();
})();
