/*
 * Looks for a newer release and reports what happens as UpdateState values through the poster.
 * check() fetches the manifest, lets decide_update choose, and ends with nothing to do, a
 * downloaded file or a link; run_update_check wraps it and releases the busy flag. The periodic
 * and the user-asked thread share that flag: the one that takes it runs the check, and a user who
 * comes second leaves a request for the running check to answer. Once an update is staged or
 * offered the flag is marked settled, which ends the periodic loop.
 */
#include "core/update/checks.h"

#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/origin.h"
#include "core/panic.h"
#include "core/settings.h"
#include "core/thread.h"
#include "core/update/download.h"
#include "core/update/install.h"
#include "core/version.h"

namespace tessaron {
namespace {

constexpr const char* kTarget = "tessaron_native";

// Either found is true and user_answer is empty, or found is false and user_answer holds the state
// that ended the check, even when that state wasn't posted.
struct CheckOutcome {
  bool found = false;
  // What a user waiting on this check must see when it ends without a
  // staged or available update.
  std::optional<UpdateState> user_answer;
};

CheckOutcome check(const std::string& origin, const UpdatePoster& post, bool interactive, bool show_window,
                   UpdateBusyFlag& busy, const UpdateEnvironment& env) {
  if (interactive) post(update_state::Checking{});
  // Without an install_kind function the copy counts as Portable.
  const InstallKind kind = env.install_kind ? env.install_kind() : InstallKind::Portable;
  UpdateClient client = new_update_client(origin, env.channel);
  client.agent.ca_file = env.ca_file;
  Result<UpdateManifest> manifest = fetch_update_manifest(client);
  // Taken first, so a request is used up even by a user-asked check.
  auto user_waits = [&] { return busy.take_result_request() || interactive; };

  if (!manifest) {
    LOG_INFO(kTarget, "update check: {}", manifest.error());
    // Used twice: posted now if someone waits, and returned so that run_update_check can still
    // post it for a late request.
    UpdateState failed = update_state::Failed{manifest.error()};
    if (user_waits()) post(failed);
    return {false, failed};
  }
  UpdateDecision decision = decide_update(*manifest, kProductVersion, kind, kUpdateArchitecture, env.channel);

  if (std::holds_alternative<decision::None>(decision)) {
    if (user_waits()) post(update_state::UpToDate{});
    return {false, update_state::UpToDate{}};
  }
  if (auto* install = std::get_if<decision::Install>(&decision)) {
    update_state::Downloading downloading{install->version, manifest->notes, 0, install->asset.size, show_window};
    post(downloading);
    ProgressReporter reporter(post, env.now, downloading);
    Result<fs::path> file = download_update(client, install->asset, env.updates_dir,
                                            [&](std::uint64_t done, std::uint64_t total) { reporter(done, total); });
    (void)busy.take_result_request();  // answered by what follows
    if (!file) {
      if (file.cause().empty()) LOG_WARN(kTarget, "update download: {}", file.error());
      else LOG_WARN(kTarget, "update download: {} ({})", file.error(), file.cause());
      UpdateState failed = update_state::Failed{file.error()};
      // Unlike a manifest failure, this is posted without asking user_waits: Downloading has
      // already gone out and needs an end state to follow it.
      post(failed);
      return {false, failed};
    }
    // Set while the flag is still held, so update_thread can see it by the time the flag is free.
    busy.mark_settled();
    post(update_state::Ready{install->version, *file, manifest->notes, show_window});
    return {true, std::nullopt};
  }
  // A new kind of decision needs its own branch above, since std::get throws on any alternative
  // but Download.
  const auto& download = std::get<decision::Download>(decision);
  (void)busy.take_result_request();
  busy.mark_settled();
  post(update_state::Available{download.version, origin + "/download/" + download.asset.file, manifest->notes});
  return {true, std::nullopt};
}

}  // namespace

UpdateEnvironment default_update_environment() {
  UpdateEnvironment env;
  env.builtin_origin = std::string(builtin_origin());
  env.updates_dir = cache_dir() / "updates";
  env.channel = update_channel();
  env.install_kind = detect_install_kind;
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  return env;
}

// last_ is set by calling the member now_, not the moved-from parameter, which works because now_
// is declared before last_. The throttle starts at construction, so a partial report in the first
// 150 ms is dropped.
ProgressReporter::ProgressReporter(UpdatePoster post, std::function<std::chrono::steady_clock::time_point()> now,
                                   update_state::Downloading base)
    : post_(std::move(post)), now_(std::move(now)), base_(std::move(base)), last_(now_()) {}

void ProgressReporter::operator()(std::uint64_t done, std::uint64_t total) {
  const auto now = now_();
  // With last_ at 1000 ms, a partial report at 1149 ms is dropped and one at 1150 ms is posted. A
  // report with done equal to total passes at any time.
  if (done < total && now < last_ + kProgressThrottle) {
    // A clock that went backwards counts as no time passed.
    return;
  }
  last_ = now;
  // Starts from a copy of base_, so the version, notes and show_window stay the same and only the
  // counts change.
  update_state::Downloading state = base_;
  state.done = done;
  state.total = total;
  post_(std::move(state));
}

bool run_update_check(const std::string& origin, const UpdatePoster& post, bool interactive, bool show_window,
                      UpdateBusyFlag& busy, const UpdateEnvironment& env) {
  // The caller must hold busy. A user may ask just after check() last looked for a request;
  // release() then tells of it, and the answer kept in the outcome is posted. After a find that
  // answer is empty, because Ready or Available has already gone out.
  CheckOutcome outcome = check(origin, post, interactive, show_window, busy, env);
  // A user who asked after our last look would otherwise wait on
  // "checking" for a result that never comes.
  if (busy.release() && outcome.user_answer) post(*outcome.user_answer);
  return outcome.found;
}

void update_thread(const std::string& origin, const UpdatePoster& post, const std::shared_ptr<UpdateBusyFlag>& busy,
                   bool show_window, const UpdateEnvironment& env) {
  bool found = false;
  if (busy->try_take()) found = run_update_check(origin, post, false, show_window, *busy, env);
  // Once any check has staged or offered an update there is nothing left
  // to look for in this process.
  while (!found && !busy->settled()) {
    env.sleep(kUpdateCheckInterval);
    while (!busy->settled() && !busy->try_take()) env.sleep(kUpdateCheckInterval);
    if (busy->settled()) return;
    // Only the check made at the thread's start passes on the caller's show_window; repeated ones
    // send false.
    found = run_update_check(origin, post, false, false, *busy, env);
  }
}

void manual_update_thread(const std::string& origin, const UpdatePoster& post,
                          const std::shared_ptr<UpdateBusyFlag>& busy, const UpdateEnvironment& env) {
  // Tested before the flag is touched, so a refusal doesn't disturb a running check.
  if (origin != env.builtin_origin) {
    post(update_state::Failed{"This development build doesn't check for updates."});
    return;
  }
  // The running check answers us; if it ended meanwhile, check ourselves.
  while (!busy->try_take()) {
    if (busy->request_result()) return;
  }
  // Reached only with the flag taken; run_update_check gives it back.
  run_update_check(origin, post, true, false, *busy, env);
}

void spawn_update_thread(std::string origin, UpdatePoster post, std::shared_ptr<UpdateBusyFlag> busy,
                         bool show_window) {
  // The detached thread outlives this call, so the closure owns all it uses, and update_thread's
  // reference parameters point into that closure. The environment is built here, on the calling
  // thread.
  Status started = spawn_detached(
      "updates", [origin = std::move(origin), post = std::move(post), busy = std::move(busy), show_window,
                  env = default_update_environment()] { update_thread(origin, post, busy, show_window, env); });
  if (!started) TESSARON_PANIC("thread");
}

void spawn_manual_update_thread(std::string origin, UpdatePoster post, std::shared_ptr<UpdateBusyFlag> busy) {
  // Without the thread the page keeps "checking"; the user can ask again.
  (void)spawn_detached("updates-manual",
                       [origin = std::move(origin), post = std::move(post), busy = std::move(busy),
                        env = default_update_environment()] { manual_update_thread(origin, post, busy, env); });
}

}  // namespace tessaron
