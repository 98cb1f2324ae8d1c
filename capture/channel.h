#pragma once
// A bounded first-in-first-out channel between threads: senders only ever
// try to add without waiting (a full channel drops the item), one receiver
// waits. When every sender has gone the receiver sees it as disconnected
// (after taking what is left); when the receiver has gone every send reports
// disconnection and what was queued is freed.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessaron::capture {

enum class SendResult { Sent, Full, Disconnected };

template <typename T>
class ChannelSender;
template <typename T>
class ChannelReceiver;

namespace channel_detail {

template <typename T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <typename T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) { attach(); }
  ChannelSender(const ChannelSender& other) : state_(other.state_) { attach(); }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Adds `item` unless the channel is full or the receiver has gone. Never waits
  // for the receiver (only for the short lock).
  SendResult try_send(T item) {
    if (!state_) return SendResult::Disconnected;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return SendResult::Disconnected;
      if (state_->items.size() >= state_->capacity) return SendResult::Full;
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return SendResult::Sent;
  }

  // Lets go of the channel now.
  void reset() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

enum class ReceiveStatus { Item, Timeout, Disconnected };

template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    reset();
    state_ = std::move(other.state_);
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { reset(); }

  // Waits at most `timeout` for the next item.
  template <typename Rep, typename Period>
  ReceiveStatus receive_for(T& out, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; })) {
      return ReceiveStatus::Timeout;
    }
    return take(out);
  }

  // Waits for the next item; Disconnected once every sender has gone and nothing is left.
  ReceiveStatus receive(T& out) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take(out);
  }

  // Lets go of the channel; later sends report disconnection.
  void reset() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    }
    state_.reset();
  }

 private:
  ReceiveStatus take(T& out) {
    if (state_->items.empty()) return ReceiveStatus::Disconnected;
    out = std::move(state_->items.front());
    state_->items.pop_front();
    return ReceiveStatus::Item;
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  ChannelSender<T> sender(state);
  return {std::move(sender), ChannelReceiver<T>(std::move(state))};
}

}  // namespace tessaron::capture
