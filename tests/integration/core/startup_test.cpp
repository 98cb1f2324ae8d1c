/*
 * Runs the program's startup in child processes and checks what one run leaves for the next. Each
 * normal start writes a marker file with its version, pid and start time, and a clean end removes
 * it. A marker whose run is gone makes the next start write a crash report, with details from the
 * marker, the log and any crash note. The test process itself only prepares the folders, ends the
 * children and reads the files.
 */
#include "core/startup.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/crash.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/thread.h"
#include "tests/support/child_process.h"
#include "tests/support/report_files.h"
#include "tests/support/test_env.h"

namespace tessaron {
namespace {

// Volatile, so the compiler must load the pointer at run time and can't use its known null value
// to drop or change the store.
int* volatile g_nowhere = nullptr;

// Without the attribute, the undefined behaviour sanitizer could step in at the null store before
// the real SIGSEGV that the test needs.
__attribute__((noinline, no_sanitize("undefined"))) void crash() { *g_nowhere = 1; }

// Points the home, config and cache folders at a temporary one through the environment, which the
// child processes inherit. Debug mode is unset, so a value from the developer's shell can't change
// the results.
class CoreStart : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", tmp_.path().string());
    env_.set("TESSARON_CONFIG_DIR", (tmp_.path() / "config").string());
    env_.set("TESSARON_CACHE_DIR", cache().string());
    env_.set("TESSARON_DEBUG", std::nullopt);
  }
  fs::path cache() const { return tmp_.path() / "cache"; }
  fs::path reports_dir() const { return cache() / "error-reports"; }
  fs::path marker() const { return reports_dir() / "running"; }
  std::vector<Json> reports() const { return test::report_files_in(reports_dir()); }

  // One run of the program's core that ends cleanly.
  void clean_run() {
    const int status = test::run_in_child([] {
      const CoreStartup core = start_core();
      clear_running_marker(*core.reporter);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  test::TempDir tmp_;
  test::EnvGuard env_;
};

// Each case goes through four runs: a clean one that must leave nothing, one that dies, a clean
// one that reports the death, and a last one that must not report it again.
TEST_F(CoreStart, TheNextRunReportsARunThatNeverEndedCleanly) {
  struct Case {
    const char* name;
    bool crash;  // a null dereference, or else a kill from outside
    std::string message_start;
  };
  // A crash adds the signal and the place to the message, so only its start is fixed. A kill
  // leaves no such note, and its message must match in full.
  const Case cases[] = {
      {"killed", false, "Tessaron closed unexpectedly"},
      {"crashed", true, "Tessaron closed unexpectedly: signal 11 (SIGSEGV) in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache());
    clean_run();
    ASSERT_TRUE(reports().empty());
    ASSERT_FALSE(fs::exists(marker()));

    test::ChildProcess run([&](const test::ChildProcess::Ready& ready) {
      start_core();
      // Signalled after the start, so the marker is already on disk when the kill or the crash
      // comes.
      ready();
      if (c.crash) crash();
      for (;;) ::pause();
    });
    const bool started = run.wait_ready();
    if (!c.crash) run.kill(SIGKILL);
    // Collected before the asserts, so a failed one doesn't leave the child unreaped.
    const int status = run.wait();
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.crash ? SIGSEGV : SIGKILL);
    const auto left = read_file(marker());
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->starts_with(fmt::format("version=3.0.0\npid={}\nstarted=", run.pid()))) << *left;

    clean_run();
    const auto all = reports();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["level"], "crash");
    const std::string message = all[0].value("message", "");
    EXPECT_TRUE(message.starts_with(c.message_start)) << message;
    if (!c.crash) {
      EXPECT_EQ(message, c.message_start);
    }
    const std::string details = all[0].value("details", "");
    // The details open with the dead run's marker, word for word, which ties the report to that
    // run and not to the one writing it.
    EXPECT_TRUE(details.starts_with(*left + "\n")) << details;
    EXPECT_NE(details.find("\n\nThe end of the log:\n"), std::string::npos);
    // The crash note is used up by the report; left in place, it could be blamed for a later end.
    EXPECT_FALSE(fs::exists(reports_dir() / "last-crash.txt"));

    clean_run();
    EXPECT_EQ(reports().size(), 1u);
  }
}

// Started with standard descriptors closed, the log must not become one of
// them: what a library prints to stderr would land in it raw.
TEST_F(CoreStart, ClosedStandardDescriptorsNeverBecomeTheLog) {
  // A newly opened file takes the lowest free descriptor. With only 2 closed, the log would become
  // stderr; with all three closed, it would become stdin.
  const std::vector<std::vector<int>> closed_sets = {{2}, {1, 2}, {0, 1, 2}, {0}};
  for (const auto& closed : closed_sets) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    fs::remove_all(cache());
    const int status = test::run_in_child([&] {
      for (int fd : closed) ::close(fd);
      // Must come before the start, which opens the log: the gaps have to be filled by then.
      ensure_standard_descriptors();
      start_core();
      LOG_INFO("tessaron_native", "started");
      for (int fd = 0; fd <= 2; ++fd) {
        const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        std::error_code ec;
        const fs::path target = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
        // The exit code tells the parent what went wrong: 10 to 12 for a descriptor that is still
        // closed, 20 to 22 for one that was filled with something other than /dev/null. So 22
        // means stderr.
        if (ec) std::_Exit(10 + fd);
        if (was_closed && target != "/dev/null") std::_Exit(20 + fd);
      }
      static constexpr std::string_view kNoise = "raw library noise for bob@example.com\n";
      // Goes around the logger, as a library would, so that the text reaches the log only if
      // descriptor 2 is the log.
      [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kNoise.data(), kNoise.size());
      LOG_INFO("tessaron_native", "still one line each");
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = read_file(cache() / "tessaron.log").value_or("");
    EXPECT_EQ(log.find("raw library noise"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  tessaron_native: started\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  tessaron_native: still one line each\n"), std::string::npos) << log;
  }
}

// A runs, B starts beside it, A ends cleanly, B is killed: B's end must
// still be reported by the next start.
TEST_F(CoreStart, ACleanExitLeavesTheMarkerOfAnotherRunInPlace) {
  // Made before A starts, so A inherits it. A blocks on the read until the byte below lets it end,
  // which keeps it running while B starts.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  test::ChildProcess a([&](const test::ChildProcess::Ready& ready) {
    const CoreStartup core = start_core();
    ready();
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) std::_Exit(3);
    clear_running_marker(*core.reporter);
  });
  ASSERT_TRUE(a.wait_ready());
  test::ChildProcess b([](const test::ChildProcess::Ready& ready) {
    start_core();
    ready();
    for (;;) ::pause();
  });
  ASSERT_TRUE(b.wait_ready());
  // There is one marker for all runs, and B's start has replaced A's. A must therefore compare
  // before it removes the file.
  const std::string b_marker = read_file(marker()).value_or("");
  ASSERT_TRUE(b_marker.starts_with(fmt::format("version=3.0.0\npid={}\n", b.pid()))) << b_marker;

  ASSERT_EQ(::write(go[1], "x", 1), 1);
  const int a_status = a.wait();
  ::close(go[0]);
  ::close(go[1]);
  ASSERT_TRUE(WIFEXITED(a_status) && WEXITSTATUS(a_status) == 0) << a_status;
  EXPECT_EQ(read_file(marker()).value_or("<gone>"), b_marker);
  // No report yet: A ended cleanly and B is still running.
  EXPECT_TRUE(reports().empty());

  b.kill(SIGKILL);
  b.wait();
  clean_run();
  const auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["message"], "Tessaron closed unexpectedly");
  EXPECT_TRUE(all[0].value("details", "").starts_with(b_marker + "\n"));
  EXPECT_FALSE(fs::exists(marker()));  // the clean run cleared its own
}

TEST_F(CoreStart, DebugModeLeavesTheMarkerAloneButStillReportsPanics) {
  env_.set("TESSARON_DEBUG", "1");
  // No Linux process can have a pid this large, so the marker belongs to a run that is surely
  // gone. A normal start would report it.
  const std::string old_marker = "version=3.0.0\npid=4294967295\nstarted=2026-03-01T12:00:00Z\n";
  ASSERT_TRUE(create_private_dirs(reports_dir()));
  ASSERT_TRUE(write_file(marker(), old_marker));
  ASSERT_TRUE(write_file(reports_dir() / "last-crash.txt", "signal 11 (SIGSEGV) in x at +0x1\nthread: main\n"));

  const int status = test::run_in_child([] {
    const CoreStartup core = start_core();
    if (!core.debug) std::_Exit(3);
    // The failed invariant is written as a report and ends only its own thread: the join returns
    // and the child still exits with 0.
    spawn_thread("game-detection", [] { TESSARON_INVARIANT(false, "broken in debug mode"); })->join();
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(marker()).value_or(""), old_marker);
  EXPECT_TRUE(fs::exists(reports_dir() / "last-crash.txt"));
  const auto all = reports();
  // Just the panic. Neither the old marker nor the crash note became a report, and both files are
  // still there.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["message"], "Native app panicked: broken in debug mode");
  EXPECT_NE(all[0].value("details", "").find("\nThread: game-detection\n"), std::string::npos);

  // Only the exact value "1" turns debug mode on; a trailing space or another word for yes does
  // not.
  for (const char* off : {"1 ", "true", "0"}) {
    env_.set("TESSARON_DEBUG", off);
    const int plain = test::run_in_child([] {
      if (start_core().debug) std::_Exit(3);
    });
    EXPECT_TRUE(WIFEXITED(plain) && WEXITSTATUS(plain) == 0) << off;
  }
}

}  // namespace
}  // namespace tessaron
