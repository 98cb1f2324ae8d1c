// The stand-in web app: reports to the stand-in server what the desktop
// bridge offers and every value that the desktop side delivers.
(function () {
  'use strict';
  const started = performance.now();
  const log = document.getElementById('log');

  function report(kind, data) {
    const body = JSON.stringify({ kind, data, page: location.pathname, ms: Math.round(performance.now() - started) });
    fetch('/standin/report', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body })
      .catch(() => {});
  }
  function show(line) {
    log.textContent = line + '\n' + log.textContent;
  }

  const desktop = window.TessaronDesktop;
  const status = document.getElementById('status');
  if (!desktop) {
    status.textContent = 'No desktop bridge: this is a plain browser.';
    status.className = 'bad';
    report('loaded', { desktop: null });
    return;
  }
  status.textContent = 'Desktop bridge present.';
  status.className = 'ok';
  document.getElementById('desktop').innerHTML = '';
  const facts = document.createElement('code');
  facts.textContent = JSON.stringify({ isDesktop: desktop.isDesktop, version: desktop.version, platform: desktop.platform });
  document.getElementById('desktop').appendChild(facts);
  report('loaded', { desktop: { isDesktop: desktop.isDesktop, version: desktop.version, platform: desktop.platform },
                     title: document.title });

  let toolsCalls = 0;
  desktop.onStreamerTools((value) => {
    toolsCalls += 1;
    show('streamerTools ' + JSON.stringify(value));
    report('streamerTools', { call: toolsCalls, value });
  });
  desktop.onActivity((value) => {
    show('activity ' + JSON.stringify(value));
    report('activity', value);
  });

  for (const button of document.querySelectorAll('button[data-send]')) {
    button.addEventListener('click', () => window.ipc.postMessage(button.dataset.send));
  }
  document.getElementById('focus').addEventListener('click', () => desktop.focus());
})();
