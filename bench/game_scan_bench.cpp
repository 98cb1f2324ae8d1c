// Cost of the game scan with 5,000 extra processes running, against a
// matcher built from a generated 40,000-entry list (80,000 index keys):
// the first scan of a run (every process read from /proc), the later
// scans (only new processes read), and one match_process call.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench/games_list.h"
#include "core/clock.h"
#include "core/games/detection.h"
#include "core/json.h"

namespace {

using namespace tessaron;
using namespace tessaron::games;

constexpr int kExtraProcesses = 5000;

// Idle children of this process, each until it is killed or this process
// ends.
class IdleChildren {
 public:
  explicit IdleChildren(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork");
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) ::pause();
      }
      pids_.push_back(pid);
    }
  }
  ~IdleChildren() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

const GameMatcher& large_matcher() {
  static const GameMatcher matcher = build_game_matcher(Json::parse(bench::generated_games_list(40000)));
  return matcher;
}

GameDetection detection_without_sinks() {
  return GameDetection(
      large_matcher(), new_game_scanner(), [](std::vector<RunningGame>) {}, [](std::vector<std::string>) {},
      &unix_ms_now);
}

std::size_t process_count() { return new_game_scanner().collect_process_candidates().size(); }

void BM_FirstScan(benchmark::State& state) {
  (void)large_matcher();
  IdleChildren children(kExtraProcesses);
  for (auto _ : state) {
    state.PauseTiming();
    GameDetection detection = detection_without_sinks();
    state.ResumeTiming();
    detection.scan_once();
  }
  state.counters["processes"] = static_cast<double>(process_count());
  state.counters["index_keys"] = static_cast<double>(large_matcher().by_file_name.size());
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LaterScan(benchmark::State& state) {
  (void)large_matcher();
  IdleChildren children(kExtraProcesses);
  GameDetection detection = detection_without_sinks();
  detection.scan_once();
  for (auto _ : state) detection.scan_once();
  state.counters["processes"] = static_cast<double>(process_count());
}
BENCHMARK(BM_LaterScan)->Unit(benchmark::kMillisecond)->Iterations(10);

// One lookup each of a listed game by path, an unlisted program, a process
// known only by its name, and a Java process.
void BM_MatchProcess(benchmark::State& state) {
  const GameMatcher& matcher = large_matcher();
  const std::vector<ProcessCandidate> candidates = {
      {"C:\\Games\\Studio31337\\bin\\Game31337.exe", "Game31337.exe -fullscreen", 1, true},
      {"/usr/lib/firefox/firefox-bin", "/usr/lib/firefox/firefox-bin -contentproc", 2, true},
      {"game20001_x64", std::nullopt, 3, false},
      {"/usr/lib/jvm/java-17/bin/java", "java -jar server.jar", 4, true},
  };
  std::size_t matched = 0;
  for (auto _ : state) {
    for (const ProcessCandidate& candidate : candidates) {
      auto game = match_process(matcher, candidate);
      matched += game.has_value();
      benchmark::DoNotOptimize(game);
    }
  }
  if (matched != 2 * static_cast<std::size_t>(state.iterations())) state.SkipWithError("unexpected matches");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * candidates.size()));
}
BENCHMARK(BM_MatchProcess);

}  // namespace
