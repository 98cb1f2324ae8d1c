#include "shell/event_proxy.h"

#include <mutex>
#include <utility>

namespace tessaron {

namespace detail {
struct EventChannelState {
  std::shared_ptr<Waker> waker;
  mutable std::mutex lock;
  std::deque<ShellEvent> queue;  // guarded by lock
  bool closed = false;           // guarded by lock
};
}  // namespace detail

std::optional<ShellEvent> EventProxy::post(ShellEvent event) const {
  bool was_empty = false;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->closed) return std::optional<ShellEvent>(std::move(event));
    was_empty = state_->queue.empty();
    state_->queue.push_back(std::move(event));
  }
  // Enqueue first, wake second: a loop woken by an earlier post that drains
  // the queue before this wake arrives merely wakes once more for nothing.
  if (was_empty && state_->waker) state_->waker->wake();
  return std::nullopt;
}

bool EventProxy::closed() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->closed;
}

EventChannel::EventChannel(std::shared_ptr<Waker> waker) : state_(std::make_shared<detail::EventChannelState>()) {
  state_->waker = std::move(waker);
}

EventChannel::~EventChannel() { close(); }

EventProxy EventChannel::proxy() const { return EventProxy(state_); }

std::deque<ShellEvent> EventChannel::take_all() {
  std::deque<ShellEvent> out;
  std::lock_guard<std::mutex> guard(state_->lock);
  out.swap(state_->queue);
  return out;
}

void EventChannel::close() {
  std::deque<ShellEvent> dropped;
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->closed = true;
  dropped.swap(state_->queue);
}

}  // namespace tessaron
