// The registry of portal sources: the shell registers on the UI thread, the
// stream service's threads open, and the portal's Closed signal ends.
#include <unistd.h>

#include <map>
#include <utility>
#include <vector>

#include "capture/pipewire_source.h"
#include "core/decimal.h"
#include "core/log.h"
#include "core/thread_annotations.h"

namespace tessaron::capture {
namespace {

constexpr const char* kTarget = "tessaron_capture::portal";
constexpr std::string_view kPrefix = "portal:";

struct Entry {
  PortalStream stream;
  std::chrono::steady_clock::time_point registered_at;
  std::shared_ptr<FrameSource> live;  // the stream, from the first open on
  int handles = 0;
  bool grabbed = false;
  bool ended = false;
};

// What leaves the registry: released outside its lock, since on_end may
// call back into it and closing a stream joins its thread.
struct Dropped {
  std::vector<std::function<void()>> on_end;
  std::vector<std::shared_ptr<FrameSource>> live;
  std::vector<int> fds;

  void take(Entry& e) {
    if (e.stream.on_end) on_end.push_back(std::move(e.stream.on_end));
    if (e.live) live.push_back(std::move(e.live));
    if (e.stream.pipewire_fd >= 0) fds.push_back(std::exchange(e.stream.pipewire_fd, -1));
  }
  ~Dropped() {
    live.clear();
    for (int fd : fds) ::close(fd);
    for (auto& f : on_end) f();
  }
};

class Registry {
 public:
  std::string add(PortalStream stream) {
    Dropped dropped;
    MutexLock lock(mutex_);
    purge_unused(std::chrono::steady_clock::now(), dropped);
    const std::uint32_t number = next_++;
    entries_[number] = Entry{std::move(stream), std::chrono::steady_clock::now()};
    return std::string(kPrefix) + std::to_string(number);
  }

  void end(std::uint32_t number) {
    Dropped dropped;
    MutexLock lock(mutex_);
    auto it = entries_.find(number);
    if (it == entries_.end()) return;
    it->second.ended = true;
    if (it->second.handles == 0) erase(it, dropped);
  }

  std::optional<SourceKind> kind(std::uint32_t number) {
    MutexLock lock(mutex_);
    auto it = entries_.find(number);
    if (it == entries_.end()) return std::nullopt;
    return it->second.stream.kind;
  }

  // The shared stream of `number`, opened on first use, and one more handle on it.
  std::shared_ptr<FrameSource> acquire(std::uint32_t number) {
    Dropped dropped;
    MutexLock lock(mutex_);
    auto it = entries_.find(number);
    if (it == entries_.end() || it->second.ended) return nullptr;
    Entry& e = it->second;
    if (!e.live) {
      auto opened = open_pipewire_source(std::exchange(e.stream.pipewire_fd, -1), e.stream.node_id);
      if (!opened) {
        LOG_WARN(kTarget, "portal stream {} didn't open: {}", number, opened.error());
        erase(it, dropped);
        return nullptr;
      }
      e.live = std::shared_ptr<FrameSource>(std::move(*opened));
    }
    ++e.handles;
    return e.live;
  }

  // Answers whether a grab may go to the stream, and notes that one did.
  bool grabbing(std::uint32_t number) {
    MutexLock lock(mutex_);
    auto it = entries_.find(number);
    if (it == entries_.end() || it->second.ended) return false;
    it->second.grabbed = true;
    return true;
  }

  void release(std::uint32_t number) {
    Dropped dropped;
    MutexLock lock(mutex_);
    auto it = entries_.find(number);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    if (--e.handles == 0 && (e.grabbed || e.ended)) erase(it, dropped);
  }

 private:
  void erase(std::map<std::uint32_t, Entry>::iterator it, Dropped& dropped) {
    dropped.take(it->second);
    entries_.erase(it);
  }

  void purge_unused(std::chrono::steady_clock::time_point now, Dropped& dropped) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      const Entry& e = it->second;
      auto next = std::next(it);
      if (e.handles == 0 && !e.grabbed && now - e.registered_at >= kUnusedPortalSourceLifetime) erase(it, dropped);
      it = next;
    }
  }

  Mutex mutex_;
  std::map<std::uint32_t, Entry> entries_ TESSARON_GUARDED_BY(mutex_);
  std::uint32_t next_ TESSARON_GUARDED_BY(mutex_) = 1;
};

// Never destroyed: a stream may still end (and run on_end) while the
// process exits.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

// One stream's source as the service sees it; all of an id's share the stream.
class PortalSource final : public FrameSource {
 public:
  PortalSource(std::uint32_t number, std::shared_ptr<FrameSource> live) : number_(number), live_(std::move(live)) {}
  ~PortalSource() override {
    live_.reset();
    registry().release(number_);
  }
  PortalSource(const PortalSource&) = delete;
  PortalSource& operator=(const PortalSource&) = delete;

  FrameGrab grab() override {
    if (!registry().grabbing(number_)) return FrameGrab::gone();
    return live_->grab();
  }
  std::optional<std::uint32_t> owner_pid() override { return std::nullopt; }

 private:
  std::uint32_t number_;
  std::shared_ptr<FrameSource> live_;
};

}  // namespace

std::optional<std::uint32_t> parse_portal_source_id(std::string_view id) {
  if (!id.starts_with(kPrefix)) return std::nullopt;
  return parse_decimal_as<std::uint32_t>(id.substr(kPrefix.size()));
}

std::string register_portal_source(PortalStream stream) { return registry().add(std::move(stream)); }

void end_portal_source(std::string_view id) {
  if (auto number = parse_portal_source_id(id)) registry().end(*number);
}

std::optional<SourceKind> portal_source_kind(std::string_view id) {
  auto number = parse_portal_source_id(id);
  if (!number) return std::nullopt;
  return registry().kind(*number);
}

std::unique_ptr<FrameSource> open_portal_source(std::string_view id) {
  auto number = parse_portal_source_id(id);
  if (!number) return nullptr;
  auto live = registry().acquire(*number);
  if (!live) return nullptr;
  return std::make_unique<PortalSource>(*number, std::move(live));
}

}  // namespace tessaron::capture
