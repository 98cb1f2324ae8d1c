#include "core/games/detection.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace tessaron::games {
namespace {

// A process table that shows what the test put in it.
class FakeTable final : public ProcessTable {
 public:
  explicit FakeTable(std::shared_ptr<std::vector<ProcessInfo>> shown) : shown_(std::move(shown)) {}
  // Takes a copy, so a change to the shared list is seen only after the next refresh, as with a
  // real process table.
  void refresh() override { current_ = *shown_; }
  const std::vector<ProcessInfo>& processes() const override { return current_; }

 private:
  // Shared with the test, which keeps its own pointer because the scanner takes over the table.
  std::shared_ptr<std::vector<ProcessInfo>> shown_;
  std::vector<ProcessInfo> current_;
};

ProcessInfo process(std::uint32_t pid, std::string exe, std::vector<std::string> args = {}) {
  ProcessInfo info;
  info.pid = pid;
  info.exe = std::move(exe);
  info.args = std::move(args);
  return info;
}

// Beta has no icon hash, so its entries are expected with an empty one.
constexpr const char* kList = R"([
  {"id":"100","name":"Alpha","icon_hash":"a1","executables":[{"name":"alpha.exe"}]},
  {"id":"200","name":"Beta","executables":[{"name":"beta.x86_64","os":"linux"}]}])";

// The scan with a fake table, a fake clock and recording sinks.
struct Scan {
  // The list, clock and post vectors are declared before the detection because its initialiser
  // copies the list pointer and its callbacks use the others. The callbacks hold this object's
  // address, so a Scan must stay where it was built.
  std::shared_ptr<std::vector<ProcessInfo>> shown = std::make_shared<std::vector<ProcessInfo>>();
  std::uint64_t now_ms = 1'000;
  std::vector<std::vector<RunningGame>> games_posts;
  std::vector<std::vector<std::string>> streaming_posts;
  GameDetection detection{build_game_matcher(Json::parse(kList)), GameScanner(std::make_unique<FakeTable>(shown)),
                          [this](std::vector<RunningGame> g) { games_posts.push_back(std::move(g)); },
                          [this](std::vector<std::string> n) { streaming_posts.push_back(std::move(n)); },
                          [this] { return now_ms; }};

  void run(std::vector<ProcessInfo> processes, std::uint64_t at_ms) {
    *shown = std::move(processes);
    // Set before the scan, which takes a new game's start time from this clock.
    now_ms = at_ms;
    detection.scan_once();
  }
};

// The last two values are the start time and the process id. Later posts compare with this same
// entry even after Alpha has moved to process 31, so the first pid is kept along with the first
// start.
const RunningGame kAlphaAt1000{"100", "Alpha", "a1", 1'000, 11};

TEST(GameDetection, PostsTheRunningGamesWhenOneStartsOrStops) {
  Scan scan;
  scan.run({process(11, "C:\\Games\\Alpha\\Alpha.exe"), process(12, "/usr/bin/bash")}, 1'000);
  ASSERT_EQ(scan.games_posts.size(), 1u);
  EXPECT_EQ(scan.games_posts[0], std::vector<RunningGame>{kAlphaAt1000});

  // Restarted in another process between scans: nothing new, first start kept.
  scan.run({process(31, "C:\\Games\\Alpha\\Alpha.exe")}, 9'000);
  EXPECT_EQ(scan.games_posts.size(), 1u);

  // Two processes of a later game: one entry, the first process's pid, and
  // it comes first.
  scan.run({process(31, "C:\\Games\\Alpha\\Alpha.exe"), process(41, "/opt/beta/beta.x86_64"),
            process(42, "/opt/beta/beta.x86_64")},
           17'000);
  // This post also lists Alpha, because each post carries the full list and not only what changed.
  ASSERT_EQ(scan.games_posts.size(), 2u);
  EXPECT_EQ(scan.games_posts[1], (std::vector<RunningGame>{{"200", "Beta", std::nullopt, 17'000, 41}, kAlphaAt1000}));

  // Missed once and found again: never reported.
  scan.run({process(41, "/opt/beta/beta.x86_64")}, 25'000);
  scan.run({process(31, "C:\\Games\\Alpha\\Alpha.exe"), process(41, "/opt/beta/beta.x86_64")}, 33'000);
  EXPECT_EQ(scan.games_posts.size(), 2u);

  // Gone: still listed after the first miss, dropped at the second.
  scan.run({process(41, "/opt/beta/beta.x86_64")}, 41'000);
  // Finding Alpha at 33'000 cleared the miss from 25'000. Without that, this would be its second
  // miss and it would be dropped here.
  EXPECT_EQ(scan.games_posts.size(), 2u);
  scan.run({process(41, "/opt/beta/beta.x86_64")}, 49'000);
  ASSERT_EQ(scan.games_posts.size(), 3u);
  EXPECT_EQ(scan.games_posts[2], (std::vector<RunningGame>{{"200", "Beta", std::nullopt, 17'000, 41}}));

  // Beta needs two empty scans as well. The second one posts an empty list, so that the receiver
  // learns that nothing runs any more.
  scan.run({}, 57'000);
  scan.run({}, 65'000);
  ASSERT_EQ(scan.games_posts.size(), 4u);
  EXPECT_TRUE(scan.games_posts[3].empty());

  // Started again: a new entry with its new start time.
  scan.run({process(51, "C:\\Games\\Alpha\\Alpha.exe")}, 73'000);
  ASSERT_EQ(scan.games_posts.size(), 5u);
  EXPECT_EQ(scan.games_posts[4], (std::vector<RunningGame>{{"100", "Alpha", "a1", 73'000, 51}}));
}

TEST(GameDetection, ReportsTheStoppedGamesInTheDiff) {
  // The map belongs to the caller and carries the missed scans from one call to the next, so the
  // three calls below must share it and run in this order.
  RunningMap running;
  const GameMatcher matcher = build_game_matcher(Json::parse(kList));
  const std::vector<ProcessCandidate> alpha{{"/g/alpha.exe", std::nullopt, 5, true}};
  ScanDiff first = diff_running_games(running, matcher, alpha, 10);
  EXPECT_EQ(first.started, (std::vector<RunningGame>{{"100", "Alpha", "a1", 10, 5}}));
  // The first miss only raises the count; the second call without Alpha reports it as stopped and
  // erases it from the map.
  EXPECT_TRUE(diff_running_games(running, matcher, {}, 20).stopped.empty());
  EXPECT_EQ(running.at("100").missed_scans, 1);
  ScanDiff gone = diff_running_games(running, matcher, {}, 30);
  EXPECT_EQ(gone.stopped, (std::vector<GameInfo>{{"100", "Alpha", "a1"}}));
  EXPECT_TRUE(running.empty());
}

TEST(GameDetection, PostsStreamingProgramsWhenTheirListChanges) {
  Scan scan;
  scan.run({process(1, "/usr/bin/bash")}, 1);
  EXPECT_TRUE(scan.streaming_posts.empty());

  scan.run({process(2, "C:\\OBS\\OBS64.exe"), process(3, "C:\\OBS\\obs32.exe")}, 2);
  ASSERT_EQ(scan.streaming_posts.size(), 1u);
  // Two OBS processes give one name. When only one of them ends, the list of names is unchanged
  // and the next scan posts nothing.
  EXPECT_EQ(scan.streaming_posts[0], std::vector<std::string>{"OBS Studio"});

  scan.run({process(2, "C:\\OBS\\OBS64.exe")}, 3);
  EXPECT_EQ(scan.streaming_posts.size(), 1u);

  scan.run({process(4, "C:\\vMix\\vMix64.exe"), process(2, "C:\\OBS\\OBS64.exe"), process(5, "/opt/xsplit.core")}, 4);
  ASSERT_EQ(scan.streaming_posts.size(), 2u);
  // The names are sorted and don't follow the process order. Capital letters come first, which
  // puts "vMix" last.
  EXPECT_EQ(scan.streaming_posts[1], (std::vector<std::string>{"OBS Studio", "XSplit", "vMix"}));

  // Unlike games, streaming programs get no second chance: a single scan without them posts the
  // empty list.
  scan.run({}, 5);
  ASSERT_EQ(scan.streaming_posts.size(), 3u);
  EXPECT_TRUE(scan.streaming_posts[2].empty());
  scan.run({}, 6);
  EXPECT_EQ(scan.streaming_posts.size(), 3u);
  EXPECT_TRUE(scan.games_posts.empty());
}

TEST(GameDetection, NamesTheStreamingProgramOfAPath) {
  // Only the file name counts, in any case and without its .exe or .app ending; "obs.app.exe"
  // loses both. What is left must match in full, so "obs-ffmpeg-mux" is not OBS, and a bare ending
  // leaves nothing to match.
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\Program Files\\obs-studio\\bin\\64bit\\OBS64.EXE", "OBS Studio"},
      {"/usr/bin/obs", "OBS Studio"},
      {"C:\\Streamlabs\\Streamlabs Desktop.exe", "Streamlabs"},
      {"/Applications/Wirecast.app", "Wirecast"},
      {"/x/obs.app.exe", "OBS Studio"},
      {"Meld Studio.exe", "Meld Studio"},
      {"bdcam.exe", "Bandicam"},
      {"/usr/bin/obs-ffmpeg-mux", nullptr},
      {".app", nullptr},
      {".exe", nullptr},
      {"/x/", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<std::string> name = streaming_program_name(ProcessCandidate{c.path, std::nullopt, 1, true});
    EXPECT_EQ(name, c.name ? std::optional<std::string>(c.name) : std::nullopt);
  }
  // Must be updated whenever a program is added to or removed from the list.
  EXPECT_EQ(kStreamingPrograms.size(), 17u);
}

TEST(GameScanner, ChoosesThePathAndCachesCommandLines) {
  test::TempDir dir;
  auto shown = std::make_shared<std::vector<ProcessInfo>>();
  GameScanner scanner(std::make_unique<FakeTable>(shown));
  // The carriage return and the line feed each become one space, which is why two spaces stand
  // between the words in the expected command line.
  ASSERT_TRUE(write_file(dir.path() / "args.txt", "first\r\nsecond"));

  ProcessInfo java = process(1, "/usr/lib/jvm/bin/java", {"java", "@args.txt"});
  // The argument file is given by a relative name, so it is found only through the working
  // directory.
  java.cwd = dir.path();
  ProcessInfo by_arg;
  by_arg.pid = 2;
  by_arg.name = "Game.exe";
  by_arg.exe = "";
  by_arg.args = {"C:\\Games\\Game.exe", "-x"};
  ProcessInfo by_name;
  by_name.pid = 3;
  by_name.name = std::string("bad\xff") + "name";
  by_name.args = {"plain", "arg\xfe"};
  ProcessInfo nothing;
  nothing.pid = 4;
  *shown = {java, by_arg, by_name, nothing};

  // The path comes from the executable, else from a first argument that is itself a path, else
  // from the process name. The final flag is false when only the name, or nothing, was found.
  // "plain" is no path, so the third process falls back to its name, with its invalid byte
  // replaced. A process without any of these still gets an entry.
  const std::vector<ProcessCandidate> expected{
      {"/usr/lib/jvm/bin/java", "java @args.txt first  second", 1, true},
      {"C:\\Games\\Game.exe", "C:\\Games\\Game.exe -x", 2, true},
      {"bad\xEF\xBF\xBDname", "plain arg\xEF\xBF\xBD", 3, false},
      {"", std::nullopt, 4, false},
  };
  EXPECT_EQ(scanner.collect_process_candidates(), expected);

  // The command line is built once per (pid, path) while the process lives.
  ASSERT_TRUE(write_file(dir.path() / "args.txt", "changed"));
  EXPECT_EQ(scanner.collect_process_candidates()[0].command_line, "java @args.txt first  second");

  // Once the process is gone, the same pid and path are read afresh.
  *shown = {by_arg};
  (void)scanner.collect_process_candidates();
  *shown = {java};
  // The scan in between, without the Java process, is what drops the remembered line; a direct
  // rescan would still give the old text.
  EXPECT_EQ(scanner.collect_process_candidates()[0].command_line, "java @args.txt changed");
}

TEST(GameScanner, ReadsJavaArgumentFilesOnlyWhenSafe) {
  test::TempDir dir;
  const fs::path d = dir.path();
  ASSERT_TRUE(write_file(d / "ok.txt", "net.minecraft.client.main.Main\n"));
  ASSERT_TRUE(write_file(d / "limit.txt", std::string(kMaxArgFileBytes, 'a')));
  ASSERT_TRUE(write_file(d / "big.txt", std::string(kMaxArgFileBytes + 1, 'a')));
  ASSERT_TRUE(write_file(d / "latin1.txt", "caf\xe9"));
  fs::create_directory(d / "folder");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);

  const struct {
    const char* what;
    std::string exe;
    std::vector<std::string> args;
    bool cwd_known;
    std::string expected;
  } cases[] = {
      {"relative to the working directory",
       "/jre/bin/javaw",
       {"javaw", "@ok.txt"},
       true,
       "javaw @ok.txt net.minecraft.client.main.Main "},
      {"quoted and absolute",
       "C:\\JRE\\BIN\\JAVA.EXE",
       {"java", "@\"" + (d / "ok.txt").string() + "\""},
       false,
       "java @\"" + (d / "ok.txt").string() + "\" net.minecraft.client.main.Main "},
      {"relative without a working directory", "/jre/bin/java", {"java", "@ok.txt"}, false, "java @ok.txt"},
      {"the first argument is not a file", "/jre/bin/java", {"@ok.txt"}, true, "@ok.txt"},
      {"a bare @", "/jre/bin/java", {"java", "@"}, true, "java @"},
      {"not a Java runtime", "/usr/bin/javac", {"javac", "@ok.txt"}, true, "javac @ok.txt"},
      {"at the size limit",
       "/jre/bin/java",
       {"java", "@limit.txt"},
       true,
       "java @limit.txt " + std::string(kMaxArgFileBytes, 'a')},
      {"over the size limit", "/jre/bin/java", {"java", "@big.txt"}, true, "java @big.txt"},
      {"not UTF-8", "/jre/bin/java", {"java", "@latin1.txt"}, true, "java @latin1.txt"},
      {"a folder", "/jre/bin/java", {"java", "@folder"}, true, "java @folder"},
      {"a FIFO nobody writes to", "/jre/bin/java", {"java", "@fifo"}, true, "java @fifo"},
      {"missing",
       "/jre/bin/java",
       {"java", "@nope.txt", "@ok.txt"},
       true,
       "java @nope.txt @ok.txt net.minecraft.client.main.Main "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessInfo info = process(9, c.exe, c.args);
    if (c.cwd_known) info.cwd = d;
    EXPECT_EQ(build_command_line(info, c.exe), c.expected);
  }
  EXPECT_EQ(build_command_line(process(9, "/jre/bin/java"), "/jre/bin/java"), std::nullopt);
}

}  // namespace
}  // namespace tessaron::games
