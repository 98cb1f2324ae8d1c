// The desktop bridge: injected into every top-level document of the main web
// view before the page's own scripts. The native side fills in the
// configuration and the media script; nothing here survives a navigation.
(function () {
  'use strict';
  const config = __TESSARON_CONFIG__;

  // Install guard: only the app's own top-level document, and only once.
  // self.origin is the document's own ("null" when sandboxed), which the
  // address would hide.
  if (self.origin !== config.origin) return;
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
  // The app's notifications become desktop ones: permission is always
  // granted, each one is handed to the native side as "notify", and a click
  // that the desktop reports comes back on the channel "notification".
  // Cuts to at most `max` UTF-16 code units, never between the two halves
  // of a surrogate pair.
  const cutUnits = (text, max) => {
    if (text.length <= max) return text;
    const last = text.charCodeAt(max - 1);
    return text.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max);
  };
  const asText = (value) => (value === undefined || value === null ? '' : String(value));
  const openNotifications = new Map();

  function fireNotificationEvent(target, name) {
    const event = new Event(name);
    target.dispatchEvent(event);
    const handler = target['on' + name];
    if (typeof handler === 'function') handler.call(target, event);
  }

  class TessaronNotification extends EventTarget {
    constructor(title, options = {}) {
      super();
      const opts = options === null || options === undefined ? {} : options;
      this.title = asText(title);
      this.body = asText(opts.body);
      this.tag = asText(opts.tag);
      this.icon = opts.icon;
      this.data = opts.data;
      this.onclick = null;
      this.onclose = null;
      this.onshow = null;
      this.onerror = null;
      this.__id = 'n' + Date.now() + Math.random().toString(36).slice(2, 8);
      openNotifications.set(this.__id, this);
      send('notify', {
        id: this.__id,
        title: cutUnits(this.title, 200),
        body: cutUnits(this.body, 1000),
        tag: cutUnits(this.tag, 100),
      });
      // Later, so that handlers set right after `new` still see it.
      setTimeout(() => fireNotificationEvent(this, 'show'), 0);
    }

    static get permission() {
      return 'granted';
    }

    static requestPermission(callback) {
      if (typeof callback === 'function') callback('granted');
      return Promise.resolve('granted');
    }

    close() {
      openNotifications.delete(this.__id);
      fireNotificationEvent(this, 'close');
    }
  }
  Object.defineProperty(TessaronNotification, 'open', { value: openNotifications });
  Object.defineProperty(TessaronNotification, '__tessaronDesktop', { value: true, writable: false });

  handlers.notification = new Set([(payload) => {
    const id = payload && payload.id;
    if (typeof id !== 'string' || !openNotifications.has(id)) return;
    fireNotificationEvent(openNotifications.get(id), 'click');
    send('focus');
  }]);
  window.Notification = TessaronNotification;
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

  // A plain click on a link to another site goes to the browser with the
  // link's address exactly as the page has it: through the engine's
  // navigation the address comes out with its percent-escapes rewritten
  // (%7e as ~), which breaks signed query strings. It runs after the page's
  // own handlers (bubbling, on the window), so a link the app handles
  // itself, or opens in a frame of its own, is left alone.
  const AnchorElement = HTMLAnchorElement;
  const anchorHref = Object.getOwnPropertyDescriptor(AnchorElement.prototype, 'href').get;
  const ParsedUrl = URL;
  const ownWindowTargets = ['', '_self', '_top', '_parent', '_blank'];
  // The address as the page wrote it, when it leads out of the app.
  const outsideAddress = (text) => {
    let parsed;
    try {
      parsed = new ParsedUrl(text, document.baseURI);
    } catch (err) {
      return null;
    }
    const web = parsed.protocol === 'https:' || parsed.protocol === 'http:';
    return (web && parsed.origin !== config.origin) || parsed.protocol === 'mailto:' ? parsed.href : null;
  };
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    if (event.ctrlKey || event.shiftKey || event.altKey || event.metaKey) return;
    const link = event.composedPath().find((node) => node instanceof AnchorElement);
    if (!link || link.hasAttribute('download')) return;
    if (!ownWindowTargets.includes(String(link.target).toLowerCase())) return;
    const href = outsideAddress(Reflect.apply(anchorHref, link, []));
    if (href === null) return;
    event.preventDefault();
    send('open', { url: href });
  });
  // The same for a window the page opens on another site: it was never
  // opened as a window here, only handed to the browser.
  const pageOpen = window.open;
  window.open = function (url) {
    const href = url === undefined ? null : outsideAddress(String(url));
    if (href === null) return Reflect.apply(pageOpen, this, arguments);
    send('open', { url: href });
    return null;
  };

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
  // Without a system frame the page has to be the frame: the app's own top
  // bar (or a thin bar of ours when it shows none) moves the window, the
  // buttons at the top right minimise, maximise and close it, and presses
  // near the edges resize it. The bar's colours are measured so that the
  // buttons stay readable, and reported to the native side.
  function installTitleBar(mode) {
    const root = document.documentElement;
    if (!root) return;
    const overlay = mode === 'overlay';
    const BAR_HEIGHT = 32;
    const CONTROLS_WIDTH = 138;
    const EDGE = 5;
    const APP_BAR_MAX_HEIGHT = 56;
    const APP_BAR_MIN_HEIGHT = 20;
    const REMEASURE_DELAY_MS = 400;
    const INTERACTIVE = 'button,a,input,textarea,select,[role=button],[role=link],[role=tab],' +
      '[role=menuitem],[role=search],[role=combobox],[tabindex]:not([tabindex="-1"]),[contenteditable=true]';
    const GLYPHS = {
      minimize: 'M0 5h10',
      maximize: 'M.5.5h9v9h-9z',
      restore: 'M2.5 2.5h7v7h-7zM.5 7.5v-7h7',
      close: 'M0 0l10 10M10 0L0 10',
    };
    const CURSORS = {
      North: 'ns-resize', South: 'ns-resize', West: 'ew-resize', East: 'ew-resize',
      NorthWest: 'nwse-resize', SouthEast: 'nwse-resize', NorthEast: 'nesw-resize', SouthWest: 'nesw-resize',
    };
    const FONT = 'system-ui, "Segoe UI", Roboto, Arial, sans-serif';

    let appBar = null;
    let lastStyle = '';
    let maximized = false;
    let maximizeButton = null;
    let edgeCursor = false;
    let remeasurePending = false;

    root.setAttribute('data-tessaron-titlebar', mode);
    root.dataset.tessaronPlatform = config.platform;

    const style = document.createElement('style');
    style.textContent = [
      ':root{--tessaron-titlebar-height:' + BAR_HEIGHT + 'px;--tessaron-controls-left:0px;--tessaron-controls-right:0px}',
      ':root[data-tessaron-titlebar="overlay"]{--tessaron-controls-right:var(--tessaron-overlay-width,' +
        CONTROLS_WIDTH + 'px)}',
      ':root[data-tessaron-fullscreen]{--tessaron-controls-right:0px}',
      '[data-tessaron-drag]{' +
        'padding-left:max(var(--tessaron-controls-left),var(--tessaron-pad-left,0px))!important;' +
        'padding-right:max(var(--tessaron-controls-right),var(--tessaron-pad-right,0px))!important;' +
        'box-sizing:border-box!important}',
      ':root[data-tessaron-own-bar] body{position:fixed!important;inset:var(--tessaron-titlebar-height) 0 0 0!important;' +
        'width:auto!important;height:auto!important;margin:0!important}',
      '#tessaron-titlebar{position:fixed;top:0;left:0;width:100%;height:var(--tessaron-titlebar-height);' +
        'z-index:2147483646;display:none;padding-left:calc(var(--tessaron-controls-left) + 12px);' +
        'padding-right:var(--tessaron-controls-right);box-sizing:border-box;user-select:none;' +
        '-webkit-user-select:none;background:var(--tessaron-bar-bg,#1e1f22);color:var(--tessaron-bar-fg,#b5bac1);' +
        'font-weight:600;font-size:12px;line-height:1;font-family:' + FONT + ';letter-spacing:.2px}',
      ':root[data-tessaron-own-bar] #tessaron-titlebar{display:flex;align-items:center;gap:8px}',
      '#tessaron-window-controls{position:fixed;top:0;right:0;height:var(--tessaron-titlebar-height);display:flex;' +
        'z-index:2147483647;color:var(--tessaron-bar-fg,#b5bac1)}',
      ':root[data-tessaron-fullscreen] #tessaron-window-controls{display:none}',
      '#tessaron-window-controls button{width:46px;height:100%;border:0;margin:0;padding:0;background:transparent;' +
        'color:inherit;display:flex;align-items:center;justify-content:center;cursor:default}',
      '#tessaron-window-controls button:hover{background:rgba(128,128,128,.22)}',
      '#tessaron-window-controls button[data-action="close"]:hover{background:#c42b1c;color:#fff}',
      '#tessaron-window-controls svg{width:10px;height:10px}',
    ].join('\n');
    (document.head || root).appendChild(style);

    const ownBar = document.createElement('div');
    ownBar.id = 'tessaron-titlebar';
    ownBar.setAttribute('aria-hidden', 'true');
    const ownBarLabel = document.createElement('span');
    ownBarLabel.textContent = 'Tessaron';
    ownBar.appendChild(ownBarLabel);
    root.appendChild(ownBar);
    root.setAttribute('data-tessaron-own-bar', '');

    const SVG = 'http://www.w3.org/2000/svg';
    function glyph(path) {
      const svg = document.createElementNS(SVG, 'svg');
      svg.setAttribute('viewBox', '0 0 10 10');
      svg.setAttribute('aria-hidden', 'true');
      const p = document.createElementNS(SVG, 'path');
      p.setAttribute('d', path);
      p.setAttribute('stroke', 'currentColor');
      p.setAttribute('fill', 'none');
      svg.appendChild(p);
      return svg;
    }

    if (overlay) {
      const group = document.createElement('div');
      group.id = 'tessaron-window-controls';
      for (const [action, label] of [['minimize', 'Minimize'], ['maximize', 'Maximize'], ['close', 'Close']]) {
        const button = document.createElement('button');
        button.type = 'button';
        button.dataset.action = action;
        button.setAttribute('aria-label', label);
        button.tabIndex = -1;
        button.appendChild(glyph(GLYPHS[action]));
        button.addEventListener('click', () => send('window:' + action));
        if (action === 'maximize') maximizeButton = button;
        group.appendChild(button);
      }
      root.appendChild(group);
    }

    function edgeAt(x, y) {
      if (!overlay || maximized || root.hasAttribute('data-tessaron-fullscreen')) return '';
      let vertical = '';
      let horizontal = '';
      if (y < EDGE) vertical = 'North';
      else if (y > window.innerHeight - EDGE) vertical = 'South';
      if (x < EDGE) horizontal = 'West';
      else if (x > window.innerWidth - EDGE) horizontal = 'East';
      return vertical + horizontal;
    }

    window.addEventListener('mousemove', (event) => {
      const edge = edgeAt(event.clientX, event.clientY);
      if (edge) {
        root.style.cursor = CURSORS[edge];
        edgeCursor = true;
      } else if (edgeCursor) {
        root.style.cursor = '';
        edgeCursor = false;
      }
    }, true);

    window.addEventListener('mousedown', (event) => {
      if (event.button !== 0) return;
      const edge = edgeAt(event.clientX, event.clientY);
      if (edge) {
        event.preventDefault();
        event.stopPropagation();
        send('window:resize', { edge });
        return;
      }
      const target = event.target instanceof Element ? event.target : null;
      if (!target) return;
      if (!target.closest('[data-tessaron-drag]') && !ownBar.contains(target)) return;
      if (target.closest(INTERACTIVE)) return;
      send(event.detail === 2 ? 'window:maximize' : 'window:drag');
    }, true);

    // The app's top bar: a full-width element at the probe line, between
    // 20 and 56 px high, inside #app-mount. The walk up from a hit stops at
    // the first taller node, which is never taken itself: a full-height
    // wrapper that starts at the top must not become the bar.
    function findAppBar() {
      const mount = document.getElementById('app-mount');
      if (!mount) return null;
      const y = appBar ? 0 : BAR_HEIGHT;
      const width = window.innerWidth;
      for (const hit of document.elementsFromPoint(Math.round(width / 2), y + 2)) {
        if (hit === mount || !mount.contains(hit)) continue;
        let candidate = null;
        for (let node = hit; node && node !== mount; node = node.parentElement) {
          const rect = node.getBoundingClientRect();
          if (rect.height > APP_BAR_MAX_HEIGHT) break;
          if (Math.abs(rect.top - y) <= 1 && rect.height >= APP_BAR_MIN_HEIGHT && rect.left <= 1 &&
              rect.right >= width - 1) {
            candidate = node;
          }
        }
        if (candidate) return candidate;
      }
      return null;
    }

    function parseColor(text) {
      const m = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(text || '');
      if (!m) return null;
      if (m[4] !== undefined && Number(m[4]) < 0.5) return null;
      return [m[1], m[2], m[3]].map((v) => Math.min(255, Math.max(0, Math.round(Number(v)))));
    }

    function report() {
      const height = appBar ? Math.round(appBar.getBoundingClientRect().height) : BAR_HEIGHT;
      const sample = appBar || document.elementFromPoint(Math.round(window.innerWidth / 2), 36) || document.body;
      let rgb = null;
      for (let el = sample; el && !rgb; el = el.parentElement) rgb = parseColor(getComputedStyle(el).backgroundColor);
      const [r, g, b] = rgb || [0x1e, 0x1f, 0x22];
      const color = '#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('');
      const symbolColor = 0.299 * r + 0.587 * g + 0.114 * b > 150 ? '#313338' : '#b5bac1';
      root.style.setProperty('--tessaron-bar-bg', color);
      root.style.setProperty('--tessaron-bar-fg', symbolColor);
      root.style.setProperty('--tessaron-titlebar-height', height + 'px');
      const measured = { height, color, symbolColor };
      const text = JSON.stringify(measured);
      if (text === lastStyle) return;
      lastStyle = text;
      send('titlebar:style', measured);
    }

    function update() {
      let found = findAppBar();
      if (!found && appBar && appBar.isConnected) found = appBar;
      if (found !== appBar) {
        if (appBar) appBar.removeAttribute('data-tessaron-drag');
        if (found) {
          found.setAttribute('data-tessaron-drag', '');
          root.removeAttribute('data-tessaron-own-bar');
        } else {
          root.setAttribute('data-tessaron-own-bar', '');
        }
        appBar = found;
      }
      report();
    }

    function scheduleRemeasure() {
      if (remeasurePending) return;
      remeasurePending = true;
      setTimeout(() => requestAnimationFrame(() => {
        remeasurePending = false;
        update();
      }), REMEASURE_DELAY_MS);
    }

    new MutationObserver(scheduleRemeasure).observe(document.body || root, { childList: true, subtree: true });
    new MutationObserver(scheduleRemeasure).observe(root, { attributes: true, attributeFilter: ['class'] });
    window.addEventListener('resize', scheduleRemeasure);

    handlers.titlebar.add((state) => {
      const s = state || {};
      if (s.fullscreen === true) root.setAttribute('data-tessaron-fullscreen', '');
      else root.removeAttribute('data-tessaron-fullscreen');
      maximized = s.maximized === true;
      if (overlay && maximizeButton) {
        maximizeButton.setAttribute('aria-label', maximized ? 'Restore' : 'Maximize');
        maximizeButton.querySelector('path').setAttribute('d', maximized ? GLYPHS.restore : GLYPHS.maximize);
      }
      scheduleRemeasure();
    });

    update();
    send('titlebar:ready');
  }
  // --- end title bar ---

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => installTitleBar(config.titlebar), { once: true });
  } else {
    installTitleBar(config.titlebar);
  }
})();
