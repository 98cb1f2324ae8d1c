/*
 * Checks the log file line by line through redaction, odd bytes, rotation above 2 MiB, many
 * threads and processes, and failing writes, and checks the reports that warnings and errors turn
 * into. Most tests use file_logger, which opens tessaron.log in a temp folder and fixes the clock
 * so that whole lines can be compared. Others go through make_file_logger, which runs on the real
 * clock, so they unset TESSARON_LOG first and match the time by pattern. The global logger is
 * installed in a child process alone, which runs the disabled test below and is judged by its
 * output and files.
 */
#include "core/log_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crash.h"
#include "core/env.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace tessaron {
namespace {

using log::Level;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint64_t k2MiB = 2097152;

// Handed to the logger as its clock, which makes the first 20 characters of each line the same,
// "2026-03-01T12:00:00Z".
std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::system_clock::time_point{std::chrono::seconds(1772366400)};  // 2026-03-01T12:00:00Z
}

std::string read_all(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : "<unreadable>";
}

// A last line without its newline is returned as well, so a torn end shows up as an entry of its
// own and isn't lost.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void fill_file(const fs::path& p, std::uint64_t size, char c = 'f') {
  ASSERT_TRUE(write_file(p, std::string(size, c)).ok());
}

std::unique_ptr<FileLogger> file_logger(const fs::path& dir, std::shared_ptr<ErrorReporter> reporter = nullptr) {
  const fs::path path = dir / "tessaron.log";
  auto fd = open_log_file(path);
  EXPECT_TRUE(fd.ok()) << fd.error();
  return std::make_unique<FileLogger>(FileLogger::LogFile{path, std::move(*fd)}, Level::Trace, std::move(reporter),
                                      false, &fixed_now);
}

// `target` and `message` are views: a temporary such as a fmt::format result lasts until the end
// of the full expression, so build the record inside the log call.
log::Record record(Level level, std::string_view target, std::string_view message, const char* file = "core/x.cpp",
                   unsigned line = 7) {
  return log::Record{level, target, message, file, line};
}

// A reporter whose sender counts as already running, so no upload starts.
std::shared_ptr<ErrorReporter> quiet_reporter(const fs::path& cache) {
  auto r = new_error_reporter(cache, "http://127.0.0.1:9", "3.0.0");
  r->sending = true;
  return r;
}

std::vector<Json> reports_in(const ErrorReporter& r) {
  std::vector<Json> out;
  for (const auto& p : pending_reports(r)) {
    auto j = json_parse_strict(read_all(p));
    EXPECT_TRUE(j.ok()) << p;
    if (j) out.push_back(*j);
  }
  return out;
}

TEST(FileLogger, WritesOneRedactedLinePerRecordAndDropsShellTargets) {
  test::TempDir dir;
  auto logger = file_logger(dir.path());
  logger->log(record(Level::Info, "tessaron_native", "signed in as bob@example.com with password=hunter2"));
  logger->log(record(Level::Warn, "tessaron_core::games", "list: refused"));
  // Dropped in spite of its level: the target decides, and neither "qt.qpa.xcb" nor "js" is one of
  // the program's own.
  logger->log(record(Level::Error, "qt.qpa.xcb", "shell noise"));
  logger->log(record(Level::Info, "js", "console noise"));
  logger->log(record(Level::Debug, "tessaron_native", "two\nlines\r"));
  logger->flush();

  EXPECT_EQ(read_all(dir.path() / "tessaron.log"),
            "2026-03-01T12:00:00Z INFO  tessaron_native: signed in as [email] with password=[redacted]\n"
            "2026-03-01T12:00:00Z WARN  tessaron_core::games: list: refused\n"
            "2026-03-01T12:00:00Z DEBUG tessaron_native: two\nlines\r\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "tessaron.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A crash report takes the end of the log only when the whole file is
// UTF-8, so one odd byte in one line must not cost every later tail.
TEST(FileLogger, EveryLineIsUtf8SoTheLogTailStaysReadable) {
  test::TempDir dir;
  auto logger = file_logger(dir.path());
  // A lone 0xE9 is not valid UTF-8, so it is written as the replacement character EF BF BD. The
  // next record has such a byte in its target, which needs the same treatment.
  logger->log(record(Level::Info, "tessaron_native", "Rich Presence on /run/caf\xE9/discord-ipc-0"));
  logger->log(record(Level::Warn, "tessaron_core::\xFF", "after it"));
  const std::string want =
      "2026-03-01T12:00:00Z INFO  tessaron_native: Rich Presence on /run/caf\xEF\xBF\xBD/discord-ipc-0\n"
      "2026-03-01T12:00:00Z WARN  tessaron_core::\xEF\xBF\xBD: after it\n";
  EXPECT_EQ(read_all(dir.path() / "tessaron.log"), want);
  // The tail is the whole text without its last newline.
  EXPECT_EQ(log_tail(dir.path() / "tessaron.log"), want.substr(0, want.size() - 1));
}

TEST(FileLogger, RotatesOnlyAboveTwoMebibytes) {
  struct Case {
    std::uint64_t initial;
    bool rotated_at_open;
  };
  // The limit itself still fits: 2097152 bytes stay in place, 2097153 are moved away when the file
  // is opened.
  for (const Case c : {Case{k2MiB, false}, Case{k2MiB + 1, true}}) {
    SCOPED_TRACE(c.initial);
    test::TempDir dir;
    test::EnvGuard env;
    // A level set in the tester's own environment could filter out the lines this test counts on.
    env.set("TESSARON_LOG", std::nullopt);
    const fs::path log = dir.path() / "tessaron.log", old = dir.path() / "tessaron.old.log";
    fill_file(log, c.initial);
    fill_file(old, 10, 'o');  // an older one is replaced

    auto logger = make_file_logger(dir.path(), nullptr, false);
    ASSERT_TRUE(logger->has_file());
    logger->log(record(Level::Info, "tessaron_native", "first"));
    if (c.rotated_at_open) {
      // The old log held 10 bytes before; its new size shows that it was replaced and not appended
      // to.
      EXPECT_EQ(fs::file_size(old), c.initial);
      EXPECT_THAT(read_all(log), ::testing::MatchesRegex("[-0-9T:]+Z INFO  tessaron_native: first\n"));
      continue;
    }
    // Exactly 2 MiB is kept and appended to; the line makes it larger, so
    // the next record starts a fresh file.
    EXPECT_EQ(read_all(old), "oooooooooo");
    const std::uint64_t after_first = fs::file_size(log);
    EXPECT_GT(after_first, k2MiB);
    logger->log(record(Level::Info, "tessaron_native", "second"));
    // The size is looked at before each write: "first" still went into the full file, and the file
    // moved away with that line in it.
    EXPECT_EQ(fs::file_size(old), after_first);
    EXPECT_THAT(read_all(log), ::testing::MatchesRegex("[-0-9T:]+Z INFO  tessaron_native: second\n"));
  }
}

TEST(FileLogger, ThreadsLoggingThroughARotationKeepEveryLineWhole) {
  test::TempDir dir;
  const fs::path log = dir.path() / "tessaron.log", old = dir.path() / "tessaron.old.log";
  const std::string fill_line = std::string(999, 'f') + "\n";
  std::string fill;
  for (int i = 0; i < 2000; ++i) fill += fill_line;  // 2,000,000 bytes: rotation after about 100 lines
  ASSERT_TRUE(write_file(log, fill).ok());

  auto logger = file_logger(dir.path());
  // A second rotation would replace the old log and lose lines, so the sizes matter. A line takes
  // 1053 bytes: 93 of them bring the 2,000,000 bytes above 2 MiB, and the other 1507 need about
  // 1.59 MB, which fits the fresh file.
  constexpr int kThreads = 8, kLines = 200;  // about 1.6 MB: exactly one rotation
  const std::string pad(1000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied, because the loop changes it while the thread runs; the rest outlives the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        logger->log(record(Level::Info, "tessaron_native", fmt::format("t{}-{:04} {}", t, i, pad)));
    });
  }
  for (auto& th : threads) th.join();

  const std::string old_text = read_all(old);
  ASSERT_TRUE(old_text.starts_with(fill));
  // What follows the filling in the old log, plus the fresh log, is everything the threads wrote.
  const std::string rest = old_text.substr(fill.size()) + read_all(log);
  EXPECT_LT(fs::file_size(log), k2MiB);
  EXPECT_TRUE(rest.ends_with("\n"));
  // Counts whole lines. Two lines run together or one cut in half would be a new key, so 1600
  // keys, each expected line seen once, leave no room for damage.
  std::map<std::string, int> seen;
  for (const auto& line : lines_of(rest)) ++seen[line];
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string want = fmt::format("2026-03-01T12:00:00Z INFO  tessaron_native: t{}-{:04} {}", t, i, pad);
      ASSERT_EQ(seen[want], 1) << want.substr(0, 60);
    }
  }
}

// Processes that each have `dir`'s log open (or open it together, when
// `open_together`) log at the same moment through one rotation; every line
// and the whole full log must be kept.
void log_from_processes_at_once(std::uint64_t fill_size, bool open_together) {
  constexpr int kProcesses = 4, kLines = 150;
  const std::string pad(1000, 'x');
  test::TempDir dir;
  const fs::path log = dir.path() / "tessaron.log", old = dir.path() / "tessaron.old.log";
  // Ends in a newline, so that the first line logged after it starts on its own.
  const std::string fill = std::string(fill_size - 1, 'f') + "\n";
  ASSERT_TRUE(write_file(log, fill).ok());
  // A starting gate: nothing is ever written to it, and read returns 0 only when every copy of the
  // write end is closed. Each child therefore closes its own copy first, and the parent's close
  // after the loop lets all of them go; one copy left open would keep them all waiting.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<test::ChildProcess>([&, p](const test::ChildProcess::Ready& ready) {
      ::close(go[1]);
      std::unique_ptr<FileLogger> logger;
      // Opening before the gate puts the rotation among the log calls; opening after it puts the
      // rotation into the opening itself.
      if (!open_together) logger = file_logger(dir.path());
      ready();
      char byte;
      if (::read(go[0], &byte, 1) != 0) std::_Exit(3);  // all start together at the end of the pipe
      if (open_together) logger = file_logger(dir.path());
      for (int i = 0; i < kLines; ++i)
        logger->log(record(Level::Info, "tessaron_native", fmt::format("p{}-{:04} {}", p, i, pad)));
    }));
    // Waits until the child has done its setup, so that none is still starting when the gate
    // opens.
    ASSERT_TRUE(children.back()->wait_ready());
  }
  ::close(go[1]);
  ::close(go[0]);
  for (auto& child : children) {
    const int status = child->wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  const std::string old_text = read_all(old);
  ASSERT_TRUE(old_text.starts_with(fill)) << "the full log was lost";
  std::map<std::string, int> seen;
  for (const auto& line : lines_of(old_text.substr(fill.size()) + read_all(log))) ++seen[line];
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kLines));
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kLines; ++i) {
      const std::string want = fmt::format("2026-03-01T12:00:00Z INFO  tessaron_native: p{}-{:04} {}", p, i, pad);
      ASSERT_EQ(seen[want], 1) << want.substr(0, 60);
    }
  }
}

// Two or more processes on one log (TESSARON_ALLOW_MULTIPLE=1, a restart
// that overlaps the old run) see the full file at once: only one may
// rename it, the others must follow it to the fresh file.
TEST(FileLogger, ProcessesRotatingTheSameLogKeepEveryLine) {
  // Whether the processes collide depends on timing, so one round proves little.
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    {
      SCOPED_TRACE("full while they log");
      // Leaves 20000 bytes of room, which 19 lines of 1053 bytes fill. All 600 lines come to about
      // 632 kB, so no second rotation follows.
      log_from_processes_at_once(k2MiB - 20000, false);
    }
    {
      SCOPED_TRACE("full when they open it");
      log_from_processes_at_once(k2MiB + 1000, true);
    }
    // An ASSERT inside the helper leaves only the helper, so the loop has to stop by itself.
    if (HasFatalFailure()) return;
  }
}

// A full disk, made real with a file size limit: the write that crosses it
// is short, the ones after it fail. No half line may stay in the file, and
// the line written once there is room again must stand on its own.
TEST(FileLogger, AFullDiskNeverLeavesHalfALine) {
  test::TempDir dir;
  const fs::path log = dir.path() / "tessaron.log";
  const std::string prefix = "2026-03-01T12:00:00Z INFO  tessaron_native: ";
  const auto message = [](int i) { return fmt::format("line {:03} {}", i, std::string(60, 'x')); };
  const std::size_t line_size = prefix.size() + message(0).size() + 1;
  // A line takes 44 + 69 + 1 = 114 bytes, so the limit is 20 * 114 + 57 = 2337: twenty lines fit
  // and the next is cut in the middle. SIGXFSZ is ignored in the child because it would otherwise
  // end the process, where the test wants the write to fail.
  const rlim_t limit = 20 * line_size + line_size / 2;
  const int status = test::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    auto logger = file_logger(dir.path());
    // Lowers only the soft limit. With the hard one left unlimited, the child may raise it again
    // below without special rights.
    rlimit full{limit, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &full) != 0) std::_Exit(3);
    for (int i = 0; i < 30; ++i) logger->log(record(Level::Info, "tessaron_native", message(i)));
    rlimit room{RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &room) != 0) std::_Exit(4);
    logger->log(record(Level::Info, "tessaron_native", "room again"));
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string want;
  for (int i = 0; i < 20; ++i) want += prefix + message(i) + "\n";
  want += prefix + "room again\n";
  EXPECT_EQ(read_all(log), want);
}

// Where the torn part can't be taken back (here a pipe, which can't be
// cut), the next line starts on a line of its own.
TEST(FileLogger, ATornLineThatCantBeTakenBackIsEndedBeforeTheNext) {
  int fds[2];
  // Without O_NONBLOCK the logger would wait forever on the full pipe; with it the write is short,
  // and the rest fails at once.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  ScopedFd read_end(fds[0]);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  // The kernel may round the size up, so the message length is taken from the real capacity.
  const long capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  FileLogger logger(FileLogger::LogFile{"/nonexistent/tessaron.log", ScopedFd(fds[1])}, Level::Info, nullptr, false,
                    &fixed_now);
  const std::string long_message(static_cast<std::size_t>(capacity) + 1000, 'l');
  logger.log(record(Level::Info, "tessaron_native", long_message));
  // Empties the pipe, which also makes room for the next line. An empty pipe makes read fail, and
  // the result is then "".
  const auto drain = [&] {
    std::string out(static_cast<std::size_t>(capacity) * 2, '\0');
    const ssize_t n = ::read(read_end.get(), out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  };
  const std::string torn = drain();
  ASSERT_EQ(torn.size(), static_cast<std::size_t>(capacity));  // a short write
  EXPECT_TRUE(torn.starts_with("2026-03-01T12:00:00Z INFO  tessaron_native: lll"));
  logger.log(record(Level::Info, "tessaron_native", "next"));
  // The newline in front ends the torn line. It is owed only once, so the record after this one
  // comes without it.
  EXPECT_EQ(drain(), "\n2026-03-01T12:00:00Z INFO  tessaron_native: next\n");
  logger.log(record(Level::Info, "tessaron_native", "after"));
  EXPECT_EQ(drain(), "2026-03-01T12:00:00Z INFO  tessaron_native: after\n");
}

TEST(FileLogger, ErrorsAndWarningsBecomeAtMostTwentyDistinctReports) {
  test::TempDir cache;
  {
    auto reporter = quiet_reporter(cache.path() / "a");
    auto logger = file_logger(cache.path(), reporter);
    // A hundred equal records give a single report, since repeats are not reported again.
    for (int i = 0; i < 100; ++i) logger->log(record(Level::Error, "tessaron_native", "same failure"));
    logger->log(record(Level::Info, "tessaron_native", "not a report"));
    const auto reports = reports_in(*reporter);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["level"], "error");
    EXPECT_EQ(reports[0]["message"], "same failure");
    EXPECT_EQ(reports[0]["details"], "Logged by tessaron_native (core/x.cpp:7)");
  }
  {
    // A new reporter with its own folder, and a new logger, so nothing reported above counts
    // towards the twenty.
    auto reporter = quiet_reporter(cache.path() / "b");
    auto logger = file_logger(cache.path(), reporter);
    for (int i = 0; i < 25; ++i)
      logger->log(record(Level::Warn, "tessaron_core::games", fmt::format("warning {:02}", i), nullptr, 0));
    // Warnings and errors share the one limit: after twenty distinct warnings even a new error is
    // left out.
    logger->log(record(Level::Error, "tessaron_native", "a new error once the set is full"));
    const auto reports = reports_in(*reporter);
    ASSERT_EQ(reports.size(), 20u);
    // Relies on pending_reports listing the files in the order they were written. With no source
    // file given, the position reads "?:0".
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i]["level"], "warning");
      EXPECT_EQ(reports[i]["message"], fmt::format("warning {:02}", i));
      EXPECT_EQ(reports[i]["details"], "Logged by tessaron_core::games (?:0)");
    }
  }
}

TEST(FileLogger, WithoutALogFileReportsStillWork) {
  test::TempDir dir;
  test::EnvGuard env;
  env.set("TESSARON_LOG", std::nullopt);
  const fs::path not_a_folder = dir.path() / "cache";
  ASSERT_TRUE(write_file(not_a_folder, "a file where the folder should be").ok());
  // Has a folder of its own outside the blocked path, so that it can still write when the log
  // can't.
  auto reporter = quiet_reporter(dir.path() / "elsewhere");
  auto logger = make_file_logger(not_a_folder, reporter, false);
  EXPECT_FALSE(logger->has_file());
  logger->log(record(Level::Error, "tessaron_native", "lost line"));
  EXPECT_EQ(reports_in(*reporter).size(), 1u);
}

// Runs in a child process: the global logger can be installed only once.
TEST(DISABLED_FileLoggerChild, InstallAndLog) {
  // The DISABLED_ prefix keeps this out of normal runs, and the variable stops it when disabled
  // tests are run as well.
  const auto mode = env_text("TESSARON_TEST_LOGGER_CHILD");
  ASSERT_TRUE(mode) << "runs only as a child of FileLoggerProcess";
  const fs::path cache = *env_text("TESSARON_CACHE_DIR");
  init_file_logger(cache, quiet_reporter(cache), *mode == "debug");
  LOG_DEBUG("tessaron_native", "debug line for bob@example.com");
  LOG_WARN("tessaron_native", "warned token=abc");
  LOG_ERROR("qt.qpa.xcb", "shell noise");
  LOG_INFO("tessaron_native", "info line");
  log::logger()->flush();
}

TEST(FileLoggerProcess, LevelAndDebugModeAsInstalledAtStart) {
  struct Case {
    const char* mode;
    std::optional<std::string> level;
    std::vector<std::string> stderr_lines;               // suffixes after the timestamp
    // An empty list is not the same as nothing: with "file" and "OFF" the log must exist but hold
    // no lines.
    std::optional<std::vector<std::string>> file_lines;  // nothing: no file at all
    std::size_t reports;
  };
  // The child passes a reporter in both modes, yet debug mode expects no reports, no file and the
  // address unredacted on stderr. In file mode one report is the most there can be: the warning
  // gives it, and the only error has a shell target.
  const Case cases[] = {
      {"debug",
       std::nullopt,
       {"DEBUG tessaron_native: debug line for bob@example.com", "WARN  tessaron_native: warned token=abc",
        "INFO  tessaron_native: info line"},
       std::nullopt,
       0},
      {"debug", "OFF", {}, std::nullopt, 0},
      {"file", "OFF", {}, std::vector<std::string>{}, 0},
      {"file", "Warn", {}, std::vector<std::string>{"WARN  tessaron_native: warned token=[redacted]"}, 1},
      {"file",
       std::nullopt,
       {},
       std::vector<std::string>{"WARN  tessaron_native: warned token=[redacted]", "INFO  tessaron_native: info line"},
       1},
  };
  auto strip = [](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(text)) {
      // The time takes characters 0 to 19 with the Z last, then comes a space, so the text starts
      // at 21. Lines without a time there, such as the test runner's own, are dropped.
      if (line.size() > 21 && line[20] == ' ' && line[19] == 'Z') out.push_back(line.substr(21));
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.level.value_or("<unset>"));
    test::TempDir cache;
    std::vector<std::pair<std::string, std::string>> env = {{"TESSARON_TEST_LOGGER_CHILD", c.mode},
                                                            {"TESSARON_CACHE_DIR", cache.path().string()}};
    if (c.level) env.emplace_back("TESSARON_LOG", *c.level);
    // Cleared here so that the child sees TESSARON_LOG only when the case sets it.
    test::EnvGuard unset;
    unset.set("TESSARON_LOG", std::nullopt);
    const auto child = test::run_test_in_child("DISABLED_FileLoggerChild.InstallAndLog", env);
    ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
    // A filter that matches no test also exits with 0, so the exit code alone doesn't show that
    // the child ran anything.
    EXPECT_THAT(child.out, HasSubstr("[  PASSED  ] 1 test"));
    EXPECT_EQ(strip(child.err), c.stderr_lines);
    // Searches the raw text, because strip would hide noise printed without a timestamp.
    EXPECT_THAT(child.err, Not(HasSubstr("shell noise")));

    const fs::path log = cache.path() / "tessaron.log";
    if (c.file_lines) {
      EXPECT_EQ(strip(read_all(log)), *c.file_lines);
    } else {
      EXPECT_FALSE(fs::exists(log));
    }
    std::size_t reports = 0;
    std::error_code ec;
    // No folder at all counts as no reports.
    if (fs::exists(cache.path() / "error-reports")) {
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(cache.path() / "error-reports", ec)) ++reports;
    }
    EXPECT_EQ(reports, c.reports);
  }
}

}  // namespace
}  // namespace tessaron
