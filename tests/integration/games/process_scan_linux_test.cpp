/*
 * Starts real helper programs and checks what the process scan, the game detection and the loader
 * make of them. Each helper is a copy of an idle program under a chosen file name, with chosen
 * arguments, so the test knows which path and command line to expect. The detection tests call
 * scan_once() by hand and collect the posts in vectors, which makes the number of posts exact. The
 * loader test runs the whole chain from the HTTP list to the sinks and waits for the posts under a
 * mutex.
 */
#include "core/games/process_scan.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/games/detectable_list.h"
#include "tests/support/helper_process.h"
#include "tests/support/http_fixture.h"
#include "tests/support/recording_logger.h"
#include "tests/support/test_env.h"

namespace tessaron::games {
namespace {

using test::HelperProcess;

// Looks a helper up by pid, since a scan also returns processes the test didn't start. Candidates
// hold the pid unsigned, hence the cast.
std::optional<ProcessCandidate> find_pid(const std::vector<ProcessCandidate>& candidates, pid_t pid) {
  for (const ProcessCandidate& c : candidates)
    if (c.pid == static_cast<std::uint32_t>(pid)) return c;
  return std::nullopt;
}

// "mc" lists no executables, so its match has to come from the command line. The "mac" entry has
// the very file name of a helper but is for darwin, so it must not match here.
constexpr const char* kList = R"([
  {"id":"mc","name":"Minecraft","executables":[]},
  {"id":"native","name":"Native Game","executables":[{"name":"tessa_game.x86_64","os":"linux"}]},
  {"id":"win","name":"Windows Game","executables":[{"name":"tesswin.exe","os":"win32"}]},
  {"id":"mac","name":"Mac Game","executables":[{"name":"tessmac","os":"darwin"}]}])";

TEST(ProcessScan, SeesRealProcessesAsTheyWereStarted) {
  test::TempDir dir;
  const fs::path d = dir.path();
  const fs::path game = test::copy_idle_program(d / "tessa_game.x86_64");
  const fs::path java = test::copy_idle_program(d / "java");
  const fs::path wine = test::copy_idle_program(d / "wine64-preloader");
  const fs::path mac = test::copy_idle_program(d / "tessmac");
  const fs::path gone = test::copy_idle_program(d / "gone.bin");
  // Uses both kinds of line end. Each "\n" and "\r" turns into one space in the expected command
  // line, so "\r\n" leaves two spaces before "--demo".
  ASSERT_TRUE(write_file(d / "mc.args", "-cp x.jar\nnet.minecraft.client.main.Main\r\n--demo"));
  // The main class stands at the very start, so reading just the first part of the file would
  // still match Minecraft. The expected result shows that a file over the limit is left out as a
  // whole.
  ASSERT_TRUE(write_file(d / "big.args", "net.minecraft.client.main.Main " + std::string(kMaxArgFileBytes, 'x')));

  // The first argument is a relative path, yet the expected candidate has the full one, so the
  // path can't come from the arguments here.
  HelperProcess native(game, {"./tessa_game.x86_64", "--level", "2"}, d);
  // "@mc.args" is relative to the helper's working folder, not the test's. The scan has to resolve
  // it there to find the file.
  HelperProcess minecraft(java, {"java", "-Xmx1G", "@mc.args"}, d);
  HelperProcess big_java(java, {"java", "@big.args"}, d);
  // Here the reported path is the first argument, with its Windows spelling, and not that of the
  // preloader file. The list's "tesswin.exe" matches "TessWin.exe" regardless of case.
  HelperProcess windows(wine, {"C:\\Games\\Tess\\TessWin.exe", "-windowed"});
  HelperProcess darwin(mac, {"tessmac"});
  HelperProcess deleted(gone, {"gone.bin"});
  // Removed while the helper runs. Linux then adds " (deleted)" to the target of /proc/<pid>/exe,
  // and the expected path is without it.
  fs::remove(gone);

  GameScanner scanner = new_game_scanner();
  // One scan serves all cases, so all the helpers have to be running by now.
  const std::vector<ProcessCandidate> candidates = scanner.collect_process_candidates();
  const GameMatcher matcher = build_game_matcher(Json::parse(kList));
  const struct {
    const char* what;
    const HelperProcess& process;
    ProcessCandidate expected;
    const char* game;
  } cases[] = {
      {"a native game",
       native,
       {game.string(), "./tessa_game.x86_64 --level 2", static_cast<std::uint32_t>(native.pid()), true},
       "native"},
      {"Java with an argument file",
       minecraft,
       {java.string(), "java -Xmx1G @mc.args -cp x.jar net.minecraft.client.main.Main  --demo",
        static_cast<std::uint32_t>(minecraft.pid()), true},
       "mc"},
      {"Java with an oversized argument file",
       big_java,
       {java.string(), "java @big.args", static_cast<std::uint32_t>(big_java.pid()), true},
       nullptr},
      {"a Windows game under Wine",
       windows,
       {"C:\\Games\\Tess\\TessWin.exe", "C:\\Games\\Tess\\TessWin.exe -windowed",
        static_cast<std::uint32_t>(windows.pid()), true},
       "win"},
      {"a macOS-only listing",
       darwin,
       {mac.string(), "tessmac", static_cast<std::uint32_t>(darwin.pid()), true},
       nullptr},
      {"a deleted executable",
       deleted,
       {gone.string(), "gone.bin", static_cast<std::uint32_t>(deleted.pid()), true},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ProcessCandidate> seen = find_pid(candidates, c.process.pid());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, c.expected);
    std::optional<GameInfo> matched = match_process(matcher, *seen);
    // Compares as optional strings because a null c.game can't be made into a std::string; "no
    // match" is nullopt on both sides.
    EXPECT_EQ(matched ? std::optional<std::string>(matched->id) : std::nullopt,
              c.game ? std::optional<std::string>(c.game) : std::nullopt);
  }

  EXPECT_TRUE(find_pid(candidates, ::getpid()).has_value());
  // Kernel threads are no programs.
  if (read_file("/proc/2/comm").value_or("") == "kthreadd\n") {
    // The name is checked first because in a container pid 2 may be an ordinary program.
    EXPECT_FALSE(find_pid(candidates, 2).has_value());
  }

  // Kept before stop(), so the lookup doesn't depend on what the helper object says of a process
  // that has ended.
  const pid_t ended = native.pid();
  native.stop();
  EXPECT_FALSE(find_pid(scanner.collect_process_candidates(), ended).has_value());
}

// An ended process whose parent has not reaped it yet: the kernel keeps its
// stat file and its name until then, which may be for as long as the parent
// lives. The game's name is short enough to be whole in that name.
TEST(ProcessScan, AnEndedProcessCountsAsExitedBeforeItIsReaped) {
  test::TempDir dir;
  // The name has 11 characters; Linux keeps up to 15 in the process name.
  const fs::path game = test::copy_idle_program(dir.path() / "tessa_zgame");
  const fs::path streamer = test::copy_idle_program(dir.path() / "wirecast");
  HelperProcess running_game(game, {"tessa_zgame"});
  HelperProcess running_streamer(streamer, {"wirecast"});

  // The sinks hold references to these vectors, so they are declared before the detection object
  // and outlive it.
  std::vector<std::vector<RunningGame>> games_posts;
  std::vector<std::vector<std::string>> streaming_posts;
  GameDetection detection(
      build_game_matcher(Json::parse(R"([{"id":"77","name":"Zombie Game",
        "executables":[{"name":"tessa_zgame","os":"linux"}]}])")),
      new_game_scanner(), [&](std::vector<RunningGame> g) { games_posts.push_back(std::move(g)); },
      [&](std::vector<std::string> n) { streaming_posts.push_back(std::move(n)); }, &unix_ms_now);
  // Looks at the newest post, so there must be at least one. It searches for the name because
  // other streaming programs may run on the machine.
  auto streams_wirecast = [&] {
    const std::vector<std::string>& names = streaming_posts.back();
    return std::find(names.begin(), names.end(), "Wirecast") != names.end();
  };

  detection.scan_once();
  ASSERT_EQ(games_posts.size(), 1u);
  ASSERT_EQ(games_posts[0].size(), 1u);
  EXPECT_EQ(games_posts[0][0].pid, static_cast<std::uint32_t>(running_game.pid()));
  ASSERT_FALSE(streaming_posts.empty());
  EXPECT_TRUE(streams_wirecast());

  running_game.end_unreaped();
  running_streamer.end_unreaped();
  for (const HelperProcess* p : {&running_game, &running_streamer}) {
    const std::string stat = read_file("/proc/" + std::to_string(p->pid()) + "/stat").value_or("");
    // The state letter follows the name in brackets, as in "4242 (tessa_zgame) Z 1". Without this
    // check the test would also pass if the process had simply vanished.
    ASSERT_NE(stat.find(") Z "), std::string::npos) << stat;  // what the kernel shows meanwhile
  }
  GameScanner scanner = new_game_scanner();
  const std::vector<ProcessCandidate> candidates = scanner.collect_process_candidates();
  EXPECT_FALSE(find_pid(candidates, running_game.pid()).has_value());
  EXPECT_FALSE(find_pid(candidates, running_streamer.pid()).has_value());

  // The scan that misses it first keeps the game; the second clears it.
  detection.scan_once();
  // The post count stays at 1 after one miss, while the streaming names drop the ended program at
  // once.
  EXPECT_EQ(games_posts.size(), 1u);
  EXPECT_FALSE(streams_wirecast());
  detection.scan_once();
  ASSERT_EQ(games_posts.size(), 2u);
  // An empty list is the post that says no game is running any more.
  EXPECT_TRUE(games_posts[1].empty());
}

// The state letter and thread count that /proc/<pid>/stat shows.
std::pair<char, long> state_and_threads(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // Starts after the last ")", as the name itself may hold spaces and brackets. If the file can't
  // be read, rfind gives npos, npos + 1 wraps to 0, and the text stays empty.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  if (values.size() < 18) return {'?', 0};
  // The first value here is field 3 of the stat line, the state, so index 17 is field 20, the
  // thread count.
  return {values[0][0], std::stol(values[17])};
}

// The kernel shows a process whose main thread has ended as a zombie, also
// while its other threads still run the program.
TEST(ProcessScan, AProcessWhoseMainThreadEndedStillRuns) {
  test::TempDir dir;
  test::EnvGuard env;
  // Set before the helper starts, because a process gets its environment at that moment.
  env.set("TESSARON_IDLE_MAIN_EXITS", "1");
  const fs::path game = test::copy_idle_program(dir.path() / "tessa_mgame");
  HelperProcess running_game(game, {"tessa_mgame", "--windowed"});

  std::vector<std::vector<RunningGame>> games_posts;
  // Only the command line tells the game, and the kernel shows none once
  // the main thread has ended.
  GameDetection detection(
      build_game_matcher(Json::parse(R"([{"id":"78","name":"Threaded Game",
        "executables":[{"name":"tessa_mgame","os":"linux","arguments":"--windowed"}]}])")),
      new_game_scanner(), [&](std::vector<RunningGame> g) { games_posts.push_back(std::move(g)); },
      [](std::vector<std::string>) {}, &unix_ms_now);
  // This scan must come while the main thread is alive: the entry asks for "--windowed", which
  // can't be read later.
  detection.scan_once();
  ASSERT_EQ(games_posts.size(), 1u);
  ASSERT_EQ(games_posts[0].size(), 1u);

  // A bound for a stuck helper, not a measure of speed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Its second thread running means SIGUSR1 is blocked; sent earlier, the
  // signal's default action ends the whole process.
  while (state_and_threads(running_game.pid()).second != 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(::kill(running_game.pid(), SIGUSR1), 0);
  // The signal takes effect some time after kill() returns, so the state is polled until the main
  // thread shows as ended.
  while (state_and_threads(running_game.pid()).first != 'Z' && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Z with two threads is the case in question: the ended main thread is still counted, next to
  // the one that runs on. The long literals make the pair the same type as the helper's result.
  ASSERT_EQ(state_and_threads(running_game.pid()), std::make_pair('Z', 1L + 1));

  // Two scans, because a game is cleared on its second miss. After one, a wrongly missed game
  // would still look kept.
  detection.scan_once();
  detection.scan_once();
  EXPECT_EQ(games_posts.size(), 1u);  // still running, nothing changed

  // Killed, all of it ends; unreaped, it is exited all the same.
  running_game.end_unreaped();
  // With the other thread gone the count falls to 1, which is what tells this state from the one
  // above.
  ASSERT_EQ(state_and_threads(running_game.pid()), std::make_pair('Z', 1L));
  detection.scan_once();
  detection.scan_once();
  ASSERT_EQ(games_posts.size(), 2u);
  EXPECT_TRUE(games_posts[1].empty());
}

// What the sinks of one loader run received.
struct Received {
  // Guards both vectors: the sinks fill them while the test waits and reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<RunningGame>> games;
  std::vector<std::vector<std::string>> streaming;
};

TEST(ProcessScan, TheLoaderStartsTheScanWithTheFetchedList) {
  test::TempDir dir;
  test::EnvGuard env;
  // Sends the saved copy of the list into the test's folder, where it is read back at the end.
  env.set("TESSARON_CONFIG_DIR", (dir.path() / "config").string());
  const fs::path game = test::copy_idle_program(dir.path() / "tessa_loader_game");
  const fs::path obs = test::copy_idle_program(dir.path() / "obs");
  HelperProcess running_game(game, {"tessa_loader_game"});
  HelperProcess running_obs(obs, {"obs", "--startstreaming"});

  test::HttpFixture server;
  server.push_reply(test::HttpReply{404, {}, ""});
  server.push_reply(test::HttpReply{
      200, {}, R"([{"id":"900","name":"Loader Game","executables":[{"name":"tessa_loader_game","os":"linux"}]}])"});
  test::RecordingLogger& log = *test::recording_logger();
  const std::size_t mark = log.mark();
  // Taken after the helpers were started, so it can tell the time of detection from the start of
  // the process.
  const std::uint64_t before = unix_ms_now();

  // Shared and not a local: nothing here stops the loader, so a sink may still be called after the
  // test has returned. Each sink holds its own reference for that.
  auto received = std::make_shared<Received>();
  GameSinks sinks;
  sinks.games = [received](std::vector<RunningGame> games) {
    std::lock_guard lock(received->mutex);
    received->games.push_back(std::move(games));
    received->changed.notify_all();
  };
  sinks.streaming = [received](std::vector<std::string> names) {
    std::lock_guard lock(received->mutex);
    received->streaming.push_back(std::move(names));
    received->changed.notify_all();
  };
  // The replies are queued and the mark is taken before this call, since the loader may send its
  // requests right away.
  spawn_games_loader(server.origin(), std::move(sinks));

  std::unique_lock lock(received->mutex);
  // A bound for a stuck loader, not a measure of speed.
  ASSERT_TRUE(received->changed.wait_for(lock, std::chrono::seconds(60),
                                         [&] { return !received->games.empty() && !received->streaming.empty(); }));
  // The scan sees the whole machine: only what this test started is checked.
  const std::vector<RunningGame>& seen = received->games[0];
  const auto ours = std::find_if(seen.begin(), seen.end(), [&](const RunningGame& g) {
    return g.pid == static_cast<std::uint32_t>(running_game.pid());
  });
  ASSERT_NE(ours, seen.end());
  EXPECT_EQ(ours->id, "900");
  EXPECT_EQ(ours->name, "Loader Game");
  // The helper began before this time, so started_ms is the moment the game was seen and not the
  // age of its process.
  EXPECT_GE(ours->started_ms, before);
  EXPECT_THAT(received->streaming[0], ::testing::Contains("OBS Studio"));
  // Lets go of the mutex, so that later posts don't have to wait while the log and the file are
  // checked.
  lock.unlock();

  // The whole list is compared, so this also shows that neither fetching nor saving gave a
  // warning.
  EXPECT_EQ(log.since(mark, "tessaron_native"),
            std::vector<std::string>{"INFO tessaron_native game detection: 1 games known"});
  // The keys come out in sorted order, "executables" before "id", although the reply had them the
  // other way round.
  EXPECT_EQ(read_file(dir.path() / "config" / "detectable-games.json").value_or(""),
            R"([{"executables":[{"name":"tessa_loader_game","os":"linux"}],"id":"900","name":"Loader Game"}])");
}

}  // namespace
}  // namespace tessaron::games
