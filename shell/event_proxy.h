#pragma once
// The channel from every other thread to the UI thread's event loop.
//
// EventProxy is a cheap copyable handle that any thread may use at any time.
// post() appends the event under the channel's lock and then wakes the loop,
// so an event is never in the channel without a wake-up on its way. Once the
// loop has ended (close()), post() hands the event back; the poster drops it
// and neither retries nor reports.
//
// EventChannel is the loop's end: it is created before the loop runs (events
// posted early wait in it) and is drained on the UI thread after each wake.
#include <deque>
#include <memory>
#include <optional>

#include "shell/shell_event.h"

namespace tessaron {

// Wakes the event loop from any thread. Called without the channel's lock
// held, once each time the channel goes from empty to non-empty; the loop
// must then take everything (EventChannel::take_all) before it sleeps again.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
};

namespace detail {
struct EventChannelState;
}

class EventProxy {
 public:
  // Enqueues `event` and wakes the loop. Returns nothing when the event was
  // taken, or the event itself when the loop has ended. Never blocks on the
  // loop; safe from any thread.
  [[nodiscard]] std::optional<ShellEvent> post(ShellEvent event) const;

  // True once the loop has ended.
  bool closed() const;

 private:
  friend class EventChannel;
  explicit EventProxy(std::shared_ptr<detail::EventChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::EventChannelState> state_;
};

class EventChannel {
 public:
  explicit EventChannel(std::shared_ptr<Waker> waker);
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;
  ~EventChannel();  // closes the channel

  // A new handle for a thread or callback.
  EventProxy proxy() const;

  // Everything posted so far, in the order it entered the channel.
  // UI thread only.
  std::deque<ShellEvent> take_all();

  // Ends the channel: events still queued are dropped and every later post
  // is handed back. Idempotent.
  void close();

 private:
  std::shared_ptr<detail::EventChannelState> state_;
};

}  // namespace tessaron
