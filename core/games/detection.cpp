#include "core/games/detection.h"

#include <algorithm>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/thread.h"

namespace tessaron::games {
namespace {

constexpr const char* kTarget = "tessaron_core::games";
constexpr int kWaitSteps = 32;
// 32 steps of 250 ms make a pause of 8 seconds between scans, while a stop request during the
// pause is noticed after about one step.
constexpr std::chrono::milliseconds kWaitStep{250};

}  // namespace

// Keys must be lower case and without ".exe" or ".app", since streaming_program_name compares them
// with a name reduced that way. Several keys may share one display name.
const std::vector<std::pair<std::string_view, std::string_view>> kStreamingPrograms = {
    {"obs64", "OBS Studio"},
    {"obs32", "OBS Studio"},
    {"obs", "OBS Studio"},
    {"obs-studio", "OBS Studio"},
    {"streamlabs obs", "Streamlabs"},
    {"streamlabs desktop", "Streamlabs"},
    {"xsplit.core", "XSplit"},
    {"xsplit.broadcaster", "XSplit"},
    {"twitch studio", "Twitch Studio"},
    {"twitchstudio", "Twitch Studio"},
    {"prismlivestudio", "PRISM Live Studio"},
    {"vmix64", "vMix"},
    {"vmix", "vMix"},
    {"wirecast", "Wirecast"},
    {"bdcam", "Bandicam"},
    {"camrecorder", "Camtasia Recorder"},
    {"meld studio", "Meld Studio"},
};

ScanDiff diff_running_games(RunningMap& running, const GameMatcher& matcher,
                            const std::vector<ProcessCandidate>& candidates, std::uint64_t now_ms) {
  ScanDiff diff;
  std::set<std::string> matched;
  for (const ProcessCandidate& candidate : candidates) {
    std::optional<GameInfo> game = match_process(matcher, candidate);
    // A game with several processes counts once per scan; the first matching candidate supplies
    // the pid.
    if (!game || !matched.insert(game->id).second) continue;
    auto it = running.find(game->id);
    if (it != running.end()) {
      // Start time and pid stay those of the first detection.
      it->second.missed_scans = 0;
      continue;
    }
    RunningGame started{game->id, game->name, game->icon, now_ms, candidate.pid};
    running.emplace(game->id, TrackedGame{started, 0});
    diff.started.push_back(std::move(started));
  }
  for (auto it = running.begin(); it != running.end();) {
    // A game is dropped at its second missed scan in a row: the first miss raises the count to 1
    // and keeps it, the next makes it 2. This hides a single scan that fails to see the process.
    // The count is raised only when the game was not matched, as the left side is tested first.
    if (matched.contains(it->first) || ++it->second.missed_scans < 2) {
      ++it;
      continue;
    }
    const RunningGame& game = it->second.game;
    // The fields are copied out before the erase below, which destroys the entry that game refers
    // to.
    diff.stopped.push_back(GameInfo{game.id, game.name, game.icon});
    it = running.erase(it);
  }
  return diff;
}

std::optional<std::string> streaming_program_name(const ProcessCandidate& candidate) {
  std::string_view file = candidate.path;
  // Both separators are accepted, so Windows-style paths work too: "C:\Apps\OBS64.exe" becomes
  // "obs64" and gives "OBS Studio".
  if (const auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string name = lower_text(file);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (name.size() > 3 && name.ends_with(".app")) name.resize(name.size() - 4);
  if (name.empty()) return std::nullopt;
  for (const auto& [file_name, display] : kStreamingPrograms) {
    if (name == file_name) return std::string(display);
  }
  return std::nullopt;
}

GameDetection::GameDetection(GameMatcher matcher, GameScanner scanner, GamesSink games, StreamingSink streaming,
                             std::function<std::uint64_t()> unix_ms)
    : matcher_(std::move(matcher)),
      scanner_(std::move(scanner)),
      games_(std::move(games)),
      streaming_(std::move(streaming)),
      unix_ms_(std::move(unix_ms)) {}

void GameDetection::scan_once() {
  const auto began = std::chrono::steady_clock::now();
  const std::vector<ProcessCandidate> candidates = scanner_.collect_process_candidates();

  const ScanDiff diff = diff_running_games(running_, matcher_, candidates, unix_ms_());
  if (!diff.started.empty() || !diff.stopped.empty()) {
    std::vector<RunningGame> games;
    games.reserve(running_.size());
    for (const auto& [id, tracked] : running_) games.push_back(tracked.game);
    // Newest first. Games found in the same scan share one start time, and the stable sort keeps
    // them in the map's order, so the list doesn't shuffle between reports.
    std::stable_sort(games.begin(), games.end(),
                     [](const RunningGame& a, const RunningGame& b) { return a.started_ms > b.started_ms; });
    games_(std::move(games));
  }

  std::vector<std::string> names;
  for (const ProcessCandidate& candidate : candidates) {
    if (auto name = streaming_program_name(candidate)) names.push_back(std::move(*name));
  }
  // Sorting makes equal names adjacent for unique, and also keeps a mere change in process order
  // from looking like a new list.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names != last_streaming_) {
    // Stored by copy before the names are moved into the sink.
    last_streaming_ = names;
    streaming_(std::move(names));
  }

  LOG_DEBUG(kTarget, "game scan of {} programs took {}", candidates.size(),
            format_duration(std::chrono::steady_clock::now() - began));
}

void game_detection_thread(GameMatcher matcher, GamesSink games, StreamingSink streaming, StopFlag stop) {
  if (stop->load()) return;
  GameDetection detection(std::move(matcher), new_game_scanner(), std::move(games), std::move(streaming), &unix_ms_now);
  for (;;) {
    detection.scan_once();
    for (int step = 0; step < kWaitSteps; ++step) {
      if (stop->load()) return;
      std::this_thread::sleep_for(kWaitStep);
    }
    if (stop->load()) return;
  }
}

StopFlag spawn_game_detection(GameMatcher matcher, GamesSink games, StreamingSink streaming) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Status started = spawn_detached("game-detection", [matcher = std::move(matcher), games = std::move(games),
                                                     streaming = std::move(streaming), stop]() mutable {
    game_detection_thread(std::move(matcher), std::move(games), std::move(streaming), stop);
  });
  if (!started) TESSARON_PANIC("game detection thread");
  return stop;
}

}  // namespace tessaron::games
