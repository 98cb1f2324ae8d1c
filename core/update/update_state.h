#pragma once
// What the update threads report to the shell, and the flag that keeps two
// checks of one process from running at once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace tessaron {

namespace update_state {
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct UpToDate {
  bool operator==(const UpToDate&) const = default;
};
struct Downloading {
  std::string version;
  std::string notes;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool show_window = false;
  bool operator==(const Downloading&) const = default;
};
struct Ready {
  std::string version;
  std::filesystem::path path;
  std::string notes;
  bool show_window = false;
  bool operator==(const Ready&) const = default;
};
struct Available {
  std::string version;
  std::string url;
  std::string notes;
  bool operator==(const Available&) const = default;
};
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
}  // namespace update_state

using UpdateState = std::variant<update_state::Checking, update_state::UpToDate, update_state::Downloading,
                                 update_state::Ready, update_state::Available, update_state::Failed>;

// One per process, shared by the shell and every update thread. Besides the
// busy bit it carries two facts that the threads leave for each other: a
// user asked for the result of the check that is running, and some check
// has found an update (so the periodic thread can stop).
class UpdateBusyFlag {
 public:
  explicit UpdateBusyFlag(bool busy = false) : state_(busy ? kBusy : kFree) {}
  UpdateBusyFlag(const UpdateBusyFlag&) = delete;
  UpdateBusyFlag& operator=(const UpdateBusyFlag&) = delete;

  // Takes the flag; true when it was free (the caller now runs a check).
  bool try_take() {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kBusy);
  }
  // Frees it; true when a request for the result came in that the holder
  // has not taken (take_result_request), so the holder answers it now.
  bool release() { return state_.exchange(kFree) == kRequested; }
  bool is_set() const { return state_.load() != kFree; }

  // Leaves a request for the result of the running check. False when no
  // check runs any more (the caller may take the flag itself).
  bool request_result() {
    int s = state_.load();
    while (true) {
      if (s == kFree) return false;
      if (s == kRequested) return true;
      if (state_.compare_exchange_weak(s, kRequested)) return true;
    }
  }
  // The holder takes a pending request: true once per request.
  bool take_result_request() {
    int expected = kRequested;
    return state_.compare_exchange_strong(expected, kBusy);
  }

  // A check posted a staged or available update.
  void mark_settled() { settled_.store(true); }
  bool settled() const { return settled_.load(); }

 private:
  // One word, so that a request can never slip in between the holder's last
  // look and its release unseen.
  static constexpr int kFree = 0, kBusy = 1, kRequested = 2;
  std::atomic<int> state_;
  std::atomic<bool> settled_{false};
};

}  // namespace tessaron
