#pragma once
// The update checks: one check (fetch, decide, download or point to the
// manual download), the periodic "updates" thread and the user-asked
// "updates-manual" thread. They only compute and post UpdateState values;
// the shell keeps the state.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/fs.h"
#include "core/http.h"
#include "core/update/manifest.h"
#include "core/update/update_state.h"

namespace tessaron {

inline constexpr std::chrono::seconds kUpdateCheckInterval{21600};
inline constexpr std::chrono::milliseconds kProgressThrottle{150};

// Hands a state to the event loop; a loop that has ended drops it.
using UpdatePoster = std::function<void(UpdateState)>;

// What a check depends on besides the network, injected for tests.
struct UpdateEnvironment {
  std::string builtin_origin;  // only this origin is checked by a user's request
  fs::path updates_dir;        // cache_dir()/"updates"
  std::string channel;         // update_channel()
  std::function<InstallKind()> install_kind;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> sleep;
  // Overrides of the update client's HTTP settings (trust anchors).
  std::optional<fs::path> ca_file;
};

// The real one: the built-in origin, the cache folder, the build's channel,
// detect_install_kind, the steady clock and a real sleep.
UpdateEnvironment default_update_environment();

// The download progress callback of one check: posts Downloading at most
// every 150 ms, and always the report that completes the file. A clock that
// went backwards counts as no time passed.
class ProgressReporter {
 public:
  ProgressReporter(UpdatePoster post, std::function<std::chrono::steady_clock::time_point()> now,
                   update_state::Downloading base);
  void operator()(std::uint64_t done, std::uint64_t total);

 private:
  UpdatePoster post_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  update_state::Downloading base_;
  std::chrono::steady_clock::time_point last_;
};

// One check, run by the holder of `busy`, which it releases at the end.
// Posts Checking first when `interactive`. UpToDate and the failure of the
// manifest step reach the user only when `interactive` or when a user asked
// for this check's result meanwhile (UpdateBusyFlag::request_result), also
// when the request comes in just before the release. Returns true when it
// posted Ready or Available, and then marks `busy` settled.
bool run_update_check(const std::string& origin, const UpdatePoster& post, bool interactive, bool show_window,
                      UpdateBusyFlag& busy, const UpdateEnvironment& env);

// The body of the "updates" thread: a check now (skipped when another one
// runs), then one every six hours until a check, its own or a user's, finds
// an update.
void update_thread(const std::string& origin, const UpdatePoster& post, const std::shared_ptr<UpdateBusyFlag>& busy,
                   bool show_window, const UpdateEnvironment& env);

// The body of the "updates-manual" thread. Refuses a foreign origin; when
// another check runs, asks it for its result and ends at once.
void manual_update_thread(const std::string& origin, const UpdatePoster& post,
                          const std::shared_ptr<UpdateBusyFlag>& busy, const UpdateEnvironment& env);

// Start the two threads detached. The periodic one must start: a failure
// ends the process through the panic path ("thread"). A failure to start the
// manual one is ignored.
void spawn_update_thread(std::string origin, UpdatePoster post, std::shared_ptr<UpdateBusyFlag> busy, bool show_window);
void spawn_manual_update_thread(std::string origin, UpdatePoster post, std::shared_ptr<UpdateBusyFlag> busy);

}  // namespace tessaron
