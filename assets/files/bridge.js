// The desktop bridge: injected into every top-level document of the main web
// view before the page's own scripts. The native side fills in the
// configuration and the media script; nothing here survives a navigation.
(function () {
  'use strict';
  const config = __TESSARON_CONFIG__;

  // Install guard: only the app's own top-level document, and only once.
  if (window.location.origin !== config.origin) return;
  if (window.top !== window) return;
  if (window.__tessaronDesktopInstalled) return;
  const defineFixed = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, enumerable: false, configurable: false });
  defineFixed('__tessaronDesktopInstalled', true);

  // Taken now: a page script that replaces window.ipc later changes nothing.
  const ipc = window.ipc;

  function send(type, data) {
    try {
      const message = Object.assign({}, data === undefined ? {} : data);
      // Assigning keeps an existing "type" key in its place and otherwise
      // appends it, so the type always wins.
      message.type = type;
      ipc.postMessage(JSON.stringify(message));
    } catch (err) {
      console.error("[Tessaron] the desktop app didn't take a message", err);
    }
  }

  let lastStreamerTools = { count: 0, names: [] };
  const handlers = {
    activity: new Set(),
    titlebar: new Set(),
    streamerTools: new Set([(value) => { lastStreamerTools = value; }]),
  };
  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

  defineFixed('__tessaronDesktopReceive', function (channel, payload) {
    if (!hasOwn(handlers, channel)) return;
    for (const listener of Array.from(handlers[channel])) {
      try {
        listener(payload);
      } catch (err) {
        console.error('[Tessaron] desktop listener failed', err);
      }
    }
  });

  defineFixed('TessaronDesktop', Object.freeze({
    isDesktop: true,
    version: config.version,
    platform: config.platform,
    focus() {
      send('focus');
    },
    onActivity(listener) {
      if (typeof listener !== 'function') return;
      handlers.activity.add(listener);
      send('rpc:replay');
    },
    onStreamerTools(listener) {
      if (typeof listener !== 'function') return;
      handlers.streamerTools.add(listener);
      try {
        listener(lastStreamerTools);
      } catch (err) {
        console.error('[Tessaron] desktop listener failed', err);
      }
      send('tools:replay');
    },
  }));

  // --- notifications ---
  // --- end notifications ---

  const devices = navigator.mediaDevices;

  // Ask for noise suppression and echo cancellation unless the page chose.
  if (config.noise && devices && typeof devices.getUserMedia === 'function' &&
      !devices.getUserMedia.__tessaronAudio) {
    const previous = devices.getUserMedia;
    const wrapper = function (constraints) {
      if (!constraints || !constraints.audio) return Reflect.apply(previous, this, arguments);
      const asked = constraints.audio === true ? {} : constraints.audio;
      if (typeof asked !== 'object' || asked === null) return Reflect.apply(previous, this, arguments);
      const audio = Object.assign({}, asked);
      if (audio.noiseSuppression === undefined) audio.noiseSuppression = { ideal: true };
      if (audio.echoCancellation === undefined) audio.echoCancellation = { ideal: true };
      return Reflect.apply(previous, this, [Object.assign({}, constraints, { audio })]);
    };
    Object.defineProperty(wrapper, '__tessaronAudio', { value: true, enumerable: false });
    try {
      devices.getUserMedia = wrapper;
    } catch (err) {
      console.warn('[Tessaron] could not enable optional WebRTC audio constraints', err);
    }
  }

  // A picker the user closed reads as a refusal to the app.
  if (devices && typeof devices.getDisplayMedia === 'function') {
    const previous = devices.getDisplayMedia;
    devices.getDisplayMedia = function () {
      return Reflect.apply(previous, this, arguments).catch((err) => {
        if (err && err.name === 'AbortError') throw new DOMException('Permission denied', 'NotAllowedError');
        throw err;
      });
    };
  }

/*__TESSARON_MEDIA__*/

  window.addEventListener('keydown', (event) => {
    let type = null;
    let data;
    if (event.key === 'F11') {
      type = 'window:fullscreen';
    } else if (event.ctrlKey && (event.key === '=' || event.key === '+')) {
      type = 'zoom';
      data = { by: 0.1 };
    } else if (event.ctrlKey && event.key === '-') {
      type = 'zoom';
      data = { by: -0.1 };
    } else if (event.ctrlKey && event.key === '0') {
      type = 'zoom';
      data = { reset: true };
    }
    if (type === null) return;
    event.preventDefault();
    send(type, data);
  }, true);

  if (config.titlebar === 'native') return;

  // --- title bar ---
  // installTitleBar(mode) draws the page's own bar with its window buttons.
  function installTitleBar(mode) {
    void mode;
  }
  // --- end title bar ---

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => installTitleBar(config.titlebar), { once: true });
  } else {
    installTitleBar(config.titlebar);
  }
})();
