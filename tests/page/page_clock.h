#pragma once
// Helpers for pages whose behaviour depends on time or on layout.
#include <memory>
#include <string>

#include <QWebEngineView>

#include "tests/page/page_harness.h"

namespace tessaron::page_test {

// A main-world script that replaces the page's timers and performance.now()
// with a clock the test moves: window.__clock.advance(ms) runs every timer
// due by then, in order;
// window.__clock.sync() makes later timeouts and animation frames run at
// once (so a deferred re-measure happens inside the call that asked for it).
inline const std::string kFakeClock = R"JS((() => {
  let now = 0, next = 1, immediate = false;
  const timers = new Map();
  const add = (fn, ms, repeat) => {
    if (immediate && !repeat) { fn(); return 0; }
    const id = next++;
    timers.set(id, { fn, ms: Math.max(0, Number(ms) || 0), at: now + Math.max(0, Number(ms) || 0), repeat });
    return id;
  };
  window.setTimeout = (fn, ms) => add(fn, ms, false);
  window.setInterval = (fn, ms) => add(fn, ms, true);
  window.clearTimeout = window.clearInterval = (id) => { timers.delete(id); };
  window.requestAnimationFrame = (fn) => add(() => fn(now), 16, false);
  Object.defineProperty(performance, 'now', { value: () => now, configurable: true });
  Object.defineProperty(window, '__clock', { value: {
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
        if (!due) break;
        const [id, t] = due;
        now = t.at;
        if (t.repeat) t.at += Math.max(1, t.ms); else timers.delete(id);
        t.fn();
      }
      now = end;
    },
    sync() { immediate = true; for (let i = 0; i < 4; i++) this.advance(1000); },
  } });
})();)JS";

// A view that gives the harness's page a real viewport of `width` x
// `height`, so layout, hit tests and inner sizes are those of a window.
inline std::unique_ptr<QWebEngineView> show_page(PageHarness& h, int width = 800, int height = 600) {
  auto view = std::make_unique<QWebEngineView>();
  view->setPage(h.page());
  view->resize(width, height);
  view->show();
  return view;
}

}  // namespace tessaron::page_test
