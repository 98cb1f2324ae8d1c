  // --- screen share ---
  // The app's screen share goes through our own picker: the page is dimmed,
  // the native side is asked for a pick ("capture:pick") and answers on the
  // channel "capture"; a screen or window then arrives as JPEG frames and
  // float sound over a WebSocket on 127.0.0.1 and is turned into an ordinary
  // media stream. Every live track is counted, so the native side knows
  // whether a call or a stream is going on ("media").
  {
    const hide = (object, key, value) =>
      Object.defineProperty(object, key, { value, enumerable: false, configurable: true, writable: true });
    const DIM_ID = 'tessaron-share-dim';
    const HEADER_BYTES = 17;

    let liveTracks = 0;
    let waiting = null;
    let picking = false;

    const watchTrack = (track) => {
      if (!track || track.__tessaronWatched) return;
      hide(track, '__tessaronWatched', true);
      liveTracks += 1;
      if (liveTracks === 1) send('media', { active: true });
      let released = false;
      const release = () => {
        if (released) return;
        released = true;
        liveTracks -= 1;
        if (liveTracks === 0) send('media', { active: false });
      };
      track.addEventListener('ended', release);
      const previousStop = track.stop;
      hide(track, 'stop', function () {
        try {
          return Reflect.apply(previousStop, this, arguments);
        } finally {
          release();
        }
      });
    };

    const watchStream = (stream) => {
      if (stream && typeof stream.getTracks === 'function') stream.getTracks().forEach(watchTrack);
      return stream;
    };

    if (devices && typeof devices.getUserMedia === 'function') {
      const previousUserMedia = devices.getUserMedia;
      const watched = function () {
        return Reflect.apply(previousUserMedia, this, arguments).then(watchStream);
      };
      // The microphone wrapper's mark stays visible through ours.
      if (previousUserMedia.__tessaronAudio) hide(watched, '__tessaronAudio', true);
      try {
        devices.getUserMedia = watched;
      } catch (err) {
        // A page that froze mediaDevices keeps its own.
      }
    }

    // The value the page asked for, however it spelled the constraint.
    const asked = (constraint) => {
      if (typeof constraint === 'number') return constraint;
      if (constraint === null || typeof constraint !== 'object') return undefined;
      for (const key of ['ideal', 'max', 'exact']) if (constraint[key] !== undefined) return constraint[key];
      return undefined;
    };

    const u32 = (buffer, at) => new DataView(buffer).getUint32(at, true);
    const u64 = (buffer, at) => Number(new DataView(buffer).getBigUint64(at, true));

    function videoSink(fps) {
      if (typeof MediaStreamTrackGenerator === 'function' && typeof VideoFrame === 'function') {
        const track = new MediaStreamTrackGenerator({ kind: 'video' });
        const writer = track.writable.getWriter();
        return {
          track,
          draw(bitmap, timestamp) {
            let frame;
            try {
              frame = new VideoFrame(bitmap, { timestamp });
            } finally {
              bitmap.close();
            }
            writer.write(frame).catch(() => {
              try { frame.close(); } catch (err) { /* already closed */ }
            });
          },
          end() {
            writer.close().catch(() => {});
          },
        };
      }
      const canvas = document.createElement('canvas');
      canvas.width = 2;
      canvas.height = 2;
      const context = canvas.getContext('2d', { alpha: false });
      const track = canvas.captureStream(fps).getVideoTracks()[0];
      return {
        track,
        draw(bitmap) {
          if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
            canvas.width = bitmap.width;
            canvas.height = bitmap.height;
          }
          context.drawImage(bitmap, 0, 0);
          bitmap.close();
        },
        end() {},
      };
    }

    function audioSink() {
      const track = new MediaStreamTrackGenerator({ kind: 'audio' });
      const writer = track.writable.getWriter();
      return {
        track,
        write(sampleRate, numberOfChannels, timestamp, samples) {
          let data;
          try {
            data = new AudioData({
              format: 'f32', sampleRate, numberOfChannels,
              numberOfFrames: Math.floor(samples.length / numberOfChannels), timestamp, data: samples,
            });
          } catch (err) {
            return;
          }
          writer.write(data).catch(() => {
            try { data.close(); } catch (e) { /* already closed */ }
          });
        },
        end() {
          writer.close().catch(() => {});
        },
      };
    }

    function openStream(answer, soundWanted) {
      return new Promise((resolve, reject) => {
        const socket = new WebSocket('ws://127.0.0.1:' + answer.port + '/stream/' + answer.ticket);
        socket.binaryType = 'arraybuffer';
        let opened = false;
        const didNotStart = () => {
          if (opened) return;
          opened = true;
          reject(new DOMException("The screen share didn't start", 'AbortError'));
        };
        socket.onerror = didNotStart;
        socket.onclose = didNotStart;
        socket.onopen = () => {
          if (opened) return;
          opened = true;
          try {
            resolve(startStream(socket, answer, soundWanted));
          } catch (err) {
            try { socket.close(); } catch (e) { /* closing anyway */ }
            reject(err);
          }
        };
      });
    }

    function startStream(socket, answer, soundWanted) {
      const fps = answer.fps;
      const screen = answer.kind === 'screen';
      const kindName = screen ? 'screen' : 'window';
      const surface = screen ? 'monitor' : 'window';
      const label = answer.name ? String(answer.name) : (screen ? 'Screen' : 'Window');
      const size = { width: answer.width || 0, height: answer.height || 0 };

      const video = videoSink(fps);
      const sound = soundWanted && answer.audio === true && typeof MediaStreamTrackGenerator === 'function' &&
        typeof AudioData === 'function' ? audioSink() : null;
      const tracks = sound ? [video.track, sound.track] : [video.track];
      const ownStops = new Map();

      let finished = false;
      let left = tracks.length;
      let pendingFrame = null;
      let pumping = false;

      const finish = (fromSource) => {
        if (finished) return;
        finished = true;
        try { socket.close(); } catch (err) { /* gone already */ }
        // Tracks stop before their writers close: a writer that closes under
        // a live track ends it with an event of its own, and the app would
        // hear of the end twice.
        const live = fromSource ? tracks.filter((track) => track.readyState !== 'ended') : [];
        for (const track of live) Reflect.apply(ownStops.get(track), track, []);
        video.end();
        if (sound) sound.end();
        if (fromSource) for (const track of tracks) track.dispatchEvent(new Event('ended'));
      };

      for (const track of tracks) {
        const isVideo = track === video.track;
        const ownStop = track.stop;
        ownStops.set(track, ownStop);
        let counted = false;
        hide(track, 'stop', function () {
          if (track.readyState === 'ended') return;
          Reflect.apply(ownStop, track, []);
          if (counted) return;
          counted = true;
          left -= 1;
          if (left === 0) finish(false);
        });
        Object.defineProperty(track, 'label', { get: () => label, configurable: true });
        const ownSettings = track.getSettings;
        hide(track, 'getSettings', function () {
          const settings = Object.assign({}, Reflect.apply(ownSettings, track, []));
          if (isVideo) {
            settings.width = size.width;
            settings.height = size.height;
            settings.frameRate = fps;
            settings.displaySurface = surface;
          }
          settings.deviceId = kindName;
          return settings;
        });
        if (isVideo) {
          const ownConstraints = track.getConstraints;
          hide(track, 'getConstraints', function () {
            const constraints = Object.assign({}, Reflect.apply(ownConstraints, track, []));
            const width = answer.width === undefined ? size.width : answer.width;
            const height = answer.height === undefined ? size.height : answer.height;
            constraints.width = { ideal: width, max: width };
            constraints.height = { ideal: height, max: height };
            constraints.frameRate = { ideal: fps, max: fps };
            return constraints;
          });
          hide(track, 'applyConstraints', () => Promise.resolve());
          try {
            track.contentHint = 'detail';
          } catch (err) {
            // Not every track takes a hint.
          }
        }
      }

      // Only the newest frame is decoded; frames that arrive meanwhile
      // replace each other, so a slow page shows fewer frames, not old ones.
      const pump = async () => {
        if (pumping) return;
        pumping = true;
        try {
          while (pendingFrame && !finished) {
            const data = pendingFrame;
            pendingFrame = null;
            const width = u32(data, 1);
            const height = u32(data, 5);
            const timestamp = u64(data, 9);
            let bitmap;
            try {
              bitmap = await createImageBitmap(new Blob([new Uint8Array(data, HEADER_BYTES)], { type: 'image/jpeg' }));
            } catch (err) {
              console.warn("[Tessaron] a screen share frame didn't decode", err);
              continue;
            }
            size.width = width;
            size.height = height;
            if (finished) bitmap.close();
            else video.draw(bitmap, timestamp);
          }
        } finally {
          pumping = false;
        }
      };

      socket.onerror = null;
      socket.onclose = () => finish(true);
      socket.onmessage = (event) => {
        const data = event.data;
        if (finished || !(data instanceof ArrayBuffer) || data.byteLength === 0) return;
        const type = new Uint8Array(data, 0, 1)[0];
        if (type === 3) {
          finish(true);
        } else if (type === 1 && data.byteLength > HEADER_BYTES) {
          pendingFrame = data;
          pump();
        } else if (type === 2 && data.byteLength > HEADER_BYTES && sound) {
          const count = Math.floor((data.byteLength - HEADER_BYTES) / 4);
          const samples = new Float32Array(data.slice(HEADER_BYTES, HEADER_BYTES + count * 4));
          sound.write(u32(data, 1), u32(data, 5), u64(data, 9), samples);
        }
      };
      return new MediaStream(tracks);
    }

    const previousDisplay = devices && typeof devices.getDisplayMedia === 'function' ? devices.getDisplayMedia : null;
    const webViewPicker = (options) => Reflect.apply(previousDisplay, devices, [options]).then(watchStream);

    async function ownDisplayMedia(options = {}) {
      if (picking) throw new DOMException('The screen share picker is already open', 'InvalidStateError');
      picking = true;
      let answer;
      try {
        const opts = options === null || typeof options !== 'object' ? {} : options;
        const video = opts.video !== null && typeof opts.video === 'object' ? opts.video : {};
        const noSystemAudio = opts.systemAudio === 'exclude';
        const quality = { height: asked(video.height), fps: asked(video.frameRate) };
        if (noSystemAudio) quality.audio = false;

        let cameras = [];
        try {
          cameras = (await devices.enumerateDevices())
            .filter((d) => d.kind === 'videoinput' && d.deviceId)
            .map((d) => ({ id: d.deviceId, label: d.label }));
        } catch (err) {
          cameras = [];
        }

        const dim = document.createElement('div');
        dim.id = DIM_ID;
        dim.setAttribute('style',
          'position:fixed;inset:0;z-index:2147483645;background:rgba(0,0,0,.7);animation:tessaron-dim .12s ease-out');
        const dimStyle = document.createElement('style');
        dimStyle.textContent = '@keyframes tessaron-dim{from{opacity:0}}';
        dim.appendChild(dimStyle);
        dim.addEventListener('mousedown', () => send('capture:cancel'));
        const onKey = (event) => {
          if (event.key === 'Escape') send('capture:cancel');
        };
        window.addEventListener('keydown', onKey, true);
        (document.documentElement || document).appendChild(dim);

        try {
          answer = await new Promise((resolve) => {
            waiting = resolve;
            send('capture:pick', {
              audio: !!opts.audio && !noSystemAudio,
              quality,
              devices: cameras.slice(0, 32),
            });
          });
        } finally {
          dim.remove();
          window.removeEventListener('keydown', onKey, true);
        }
      } finally {
        picking = false;
      }

      const a = answer !== null && typeof answer === 'object' ? answer : {};
      if (a.fallback) return webViewPicker(options);
      if (!a.ok) throw new DOMException('Permission denied', 'NotAllowedError');
      if (a.device !== undefined) {
        return devices.getUserMedia({
          video: {
            deviceId: { exact: a.device },
            height: { ideal: Math.min(a.height, 1080) },
            frameRate: { ideal: a.fps },
          },
          audio: false,
        });
      }
      try {
        return watchStream(await openStream(a, !!(options && options.audio)));
      } catch (err) {
        console.warn("[Tessaron] sharing through the app didn't start, using the web view's picker", err);
        send('capture:failed', { reason: String(err && err.message !== undefined ? err.message : err) });
        return webViewPicker(options);
      }
    }

    handlers.capture = new Set([(payload) => {
      const resolve = waiting;
      waiting = null;
      if (resolve) resolve(payload);
    }]);

    let replacement = null;
    if (config.capture === true && previousDisplay && typeof createImageBitmap === 'function' &&
        typeof WebSocket === 'function') {
      replacement = ownDisplayMedia;
    } else if (previousDisplay) {
      replacement = function () {
        return Reflect.apply(previousDisplay, this, arguments).then(watchStream);
      };
    }
    if (replacement) {
      hide(replacement, '__tessaronDesktop', true);
      try {
        devices.getDisplayMedia = replacement;
      } catch (err) {
        // A page that froze mediaDevices keeps its own.
      }
    }
  }
  // --- end screen share ---
