#pragma once
// The game scan: every 8 s it matches the running processes against the
// detectable games, keeps the running ones with their start times, and hands
// the whole list to a sink when a game started or stopped; on the same pass
// it hands over the names of running streaming programs when they change.
// Sinks are plain callbacks, so this code knows nothing of the shell.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/games/matcher.h"
#include "core/games/process_scan.h"
#include "core/games/running_game.h"

namespace tessaron::games {

// Called on the scan thread; must not block for long.
using GamesSink = std::function<void(std::vector<RunningGame>)>;
using StreamingSink = std::function<void(std::vector<std::string>)>;

struct TrackedGame {
  RunningGame game;
  std::uint8_t missed_scans = 0;
};

using RunningMap = std::map<std::string, TrackedGame>;  // by game id

struct ScanDiff {
  std::vector<RunningGame> started;
  std::vector<GameInfo> stopped;
};

// Lower-case file names (no ".exe" / ".app") and the program each stands for.
extern const std::vector<std::pair<std::string_view, std::string_view>> kStreamingPrograms;

// Updates `running` from one scan's candidates: a new game starts at
// `now_ms` in its first matching process; a game is stopped at the second
// scan in a row that misses it.
ScanDiff diff_running_games(RunningMap& running, const GameMatcher& matcher,
                            const std::vector<ProcessCandidate>& candidates, std::uint64_t now_ms);

// The display name of the streaming program a candidate runs, or none.
std::optional<std::string> streaming_program_name(const ProcessCandidate& candidate);

// The state of the scan thread, one scan at a time; the clock is injected.
class GameDetection {
 public:
  GameDetection(GameMatcher matcher, GameScanner scanner, GamesSink games, StreamingSink streaming,
                std::function<std::uint64_t()> unix_ms);

  // One scan: collect, diff, hand over what changed, log the debug line.
  void scan_once();

 private:
  GameMatcher matcher_;
  GameScanner scanner_;
  GamesSink games_;
  StreamingSink streaming_;
  std::function<std::uint64_t()> unix_ms_;
  RunningMap running_;
  std::vector<std::string> last_streaming_;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The body of "game-detection": scans until `stop` is set (checked before
// the first scan and every 250 ms of the 8 s wait).
void game_detection_thread(GameMatcher matcher, GamesSink games, StreamingSink streaming, StopFlag stop);

// Starts the detached thread "game-detection" and answers its stop flag.
// Panics with "game detection thread" when the thread can't be made.
StopFlag spawn_game_detection(GameMatcher matcher, GamesSink games, StreamingSink streaming);

}  // namespace tessaron::games
