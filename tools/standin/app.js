// The stand-in web app: reports to the stand-in server what the desktop
// bridge offers and every value that the desktop side delivers.
(function () {
  'use strict';
  const started = performance.now();
  const log = document.getElementById('log');

  // One request at a time, so the server lists the reports in the order
  // the page saw things (side-by-side requests may arrive the other way
  // round); what came meanwhile goes out together in the next one, so a
  // flood of reports never holds up a later one behind a request each.
  const waiting = [];
  let sending = false;
  const batchBytes = 48 * 1024;  // the server takes bodies up to 64 KiB
  function report(kind, data) {
    waiting.push(JSON.stringify({ kind, data, page: location.pathname, ms: Math.round(performance.now() - started) }));
    if (!sending) sendWaiting();
  }
  function sendWaiting() {
    if (waiting.length === 0) {
      sending = false;
      return;
    }
    sending = true;
    let count = 1;
    let bytes = waiting[0].length;
    while (count < waiting.length && bytes + waiting[count].length + 1 < batchBytes) bytes += waiting[count++].length + 1;
    const body = '[' + waiting.splice(0, count).join(',') + ']';
    fetch('/standin/report', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body })
      .catch(() => {})
      .finally(sendWaiting);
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

  // Commands from a test: only those posted after this page loaded, so a
  // reload never runs one twice. "loaded" goes out once the mark is taken.
  const commands = {
    notify(c) {
      const n = new Notification(c.title, { body: c.body });
      n.onclick = () => report('notificationClick', { title: c.title });
      report('notified', { title: c.title });
    },
    post(c) {
      window.ipc.postMessage(JSON.stringify(c.message));
      report('posted', c.message);
    },
    // Reports once what the page shows now has been drawn.
    paint() {
      afterPaint(() => report('painted', {}));
    },
    // A test's own script, run in the page; what it gives back is reported.
    run(c) {
      let result;
      try {
        result = String((0, eval)(c.code));
      } catch (err) {
        result = 'error: ' + err;
      }
      report('ran', { tag: c.tag || null, result });
    },
    // What the desktop's update banner shows; with "click", its button is
    // pressed as a user would.
    banner(c) {
      const box = document.getElementById('tessaron-update');
      const parts = box ? Array.from(box.children, (e) => e.textContent) : null;
      report('banner', { parts });
      if (box && c.click) box.querySelector('button').click();
    },
  };
  // A restarted server numbers its commands from 1 again; it answers with
  // its run's name, and it hands over all it has to a page that names
  // another run.
  let seen = 0;
  let serverRun = '';
  function commandsAfter(after) {
    return fetch('/standin/commands?after=' + after + '&run=' + encodeURIComponent(serverRun))
      .then((r) => r.json())
      .then((answer) => {
        // The server counted from 0 for this answer; so does the page now.
        if (answer.run !== serverRun) seen = 0;
        serverRun = answer.run;
        return answer.commands;
      });
  }
  function poll() {
    commandsAfter(seen)
      .then((list) => {
        for (const item of list) {
          seen = Math.max(seen, item.seq);
          const run = commands[item.command && item.command.do];
          if (run) run(item.command);
        }
      })
      .catch(() => {})
      .finally(() => setTimeout(poll, 250));
  }
  commandsAfter(0)
    .then((list) => { for (const item of list) seen = Math.max(seen, item.seq); })
    .catch(() => {})
    .finally(() => {
      report('loaded', { desktop: { isDesktop: desktop.isDesktop, version: desktop.version, platform: desktop.platform },
                         title: document.title });
      poll();
      afterPaint(() => report('painted', {}));
      reportBarOnceMeasured();
      window.addEventListener('resize', () => afterPaint(() => report('resized', [innerWidth, innerHeight])));
    });

  // Two frames: the first one with the page in it has been drawn.
  function afterPaint(then) {
    requestAnimationFrame(() => requestAnimationFrame(then));
  }
  function box(el) {
    const r = el.getBoundingClientRect();
    return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  }
  // Where the window's own title bar and its buttons are, in the page's
  // pixels, once the bar has been measured and drawn: tests press there.
  function reportBarOnceMeasured() {
    const root = document.documentElement;
    const bar = document.getElementById('tessaron-titlebar');
    const measured = root.style.getPropertyValue('--tessaron-titlebar-height');
    if (!bar || !measured || bar.getBoundingClientRect().height === 0) {
      requestAnimationFrame(reportBarOnceMeasured);
      return;
    }
    const controls = document.getElementById('tessaron-window-controls');
    afterPaint(() => report('bar', { bar: box(bar), controls: controls ? box(controls) : null,
                                     scale: window.devicePixelRatio }));
  }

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
  // What a share delivers once it runs: pictures counted, the loudest sound
  // sample, and the end of its video track ("shareEnded"). A test asks for
  // the figures with "shareStats" and can keep the page busy with "busy".
  const shareStats = { frames: 0, audioFrames: 0, peak: 0, ended: false };
  function drain(track, onValue) {
    const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
    (async () => {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        onValue(value);
        value.close();
      }
    })().catch(() => {});
  }
  function watchShare(stream) {
    const [video] = stream.getVideoTracks();
    drain(video.clone(), () => { shareStats.frames += 1; });
    for (const audio of stream.getAudioTracks()) {
      drain(audio.clone(), (data) => {
        const samples = new Float32Array(data.allocationSize({ planeIndex: 0 }) / 4);
        data.copyTo(samples, { planeIndex: 0 });
        shareStats.audioFrames += data.numberOfFrames;
        for (const v of samples) shareStats.peak = Math.max(shareStats.peak, Math.abs(v));
      });
    }
    video.addEventListener('ended', () => {
      shareStats.ended = true;
      report('shareEnded', Object.assign({}, shareStats));
    });
  }
  commands.shareStats = () => report('shareStats', Object.assign({}, shareStats));
  // The colours of the share's next picture at the given points (fractions
  // of its width and height), as "rrggbb".
  commands.sharePixels = async (c) => {
    const video = document.getElementById('shared');
    const [track] = video.srcObject ? video.srcObject.getVideoTracks() : [];
    if (!track) return report('sharePixels', { error: 'no share' });
    const reader = new MediaStreamTrackProcessor({ track: track.clone() }).readable.getReader();
    const { value: frame } = await reader.read();
    reader.cancel();
    const [w, h] = [frame.displayWidth, frame.displayHeight];
    const canvas = new OffscreenCanvas(w, h);
    const g = canvas.getContext('2d');
    g.drawImage(frame, 0, 0);
    frame.close();
    const colours = c.points.map(([fx, fy]) => {
      const d = g.getImageData(Math.min(w - 1, Math.floor(fx * w)), Math.min(h - 1, Math.floor(fy * h)), 1, 1).data;
      return Array.from(d.slice(0, 3), (v) => v.toString(16).padStart(2, '0')).join('');
    });
    // With "image", the whole picture as a PNG data URL too.
    const image = c.image ? await new Promise((done) => {
      canvas.convertToBlob({ type: 'image/png' }).then((blob) => {
        const r = new FileReader();
        r.onload = () => done(r.result);
        r.readAsDataURL(blob);
      });
    }) : undefined;
    report('sharePixels', { size: [w, h], colours, image });
  };
  commands.busy = (c) => {
    const until = performance.now() + c.ms;
    while (performance.now() < until) { /* the page does nothing else meanwhile */ }
    report('busyDone', { ms: c.ms });
  };

  // A screen share as the app asks for one; the first picture's size is reported.
  document.getElementById('share').addEventListener('click', async () => {
    try {
      const stream = await navigator.mediaDevices.getDisplayMedia({ video: { height: 720, frameRate: 30 }, audio: true });
      document.getElementById('shared').srcObject = stream;
      const [track] = stream.getVideoTracks();
      const reader = new MediaStreamTrackProcessor({ track: track.clone() }).readable.getReader();
      const { value: frame } = await reader.read();
      const firstFrameAt = Date.now();
      const size = [frame.displayWidth, frame.displayHeight];
      frame.close();
      reader.cancel();
      show('share ' + track.label + ' ' + size.join('x'));
      report('share', { label: track.label, tracks: stream.getTracks().length, frame: size, settings: track.getSettings(),
                        firstFrameAt });
      watchShare(stream);
    } catch (err) {
      show('share failed ' + err.name + ': ' + err.message);
      report('share', { error: err.name, message: err.message });
    }
  });
})();
