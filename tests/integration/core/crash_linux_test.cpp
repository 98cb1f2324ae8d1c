/*
 * Sets off faults, panics and escaping exceptions in child processes, then checks from the parent
 * what each one left behind: the wait status, the crash line and the JSON reports. For a fault,
 * crash_in_child installs the filter and runs the crashing function, on the child's own thread or
 * a spawned one; parse_crash_line then splits the written line, and function_at turns its offset
 * back into a function name. The panic tests share a reporter made in SetUp, whose folder the
 * parent reads once the child has ended. Filter or hook must be installed in the child before the
 * fault happens.
 */
#include "core/crash.h"

#include <signal.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/panic.h"
#include "core/reports.h"
#include "core/thread.h"
#include "tests/support/child_process.h"
#include "tests/support/report_files.h"
#include "tests/support/test_env.h"

namespace tessaron {
namespace {

// Volatile makes each use a real read, so the compiler can't work out the null store or the
// division by zero beforehand and drop it.
volatile int g_zero = 0;
int* volatile g_null = nullptr;
// The largest unsigned value: recursion would have to reach depth 4294967295, about 2 TiB of stack
// at 512 bytes a frame, so the stack runs out first.
volatile unsigned g_depth_limit = ~0u;

// Real faults, also in sanitizer builds (which would stop at the UB first).
__attribute__((noinline, no_sanitize("undefined"))) void crash_by_null_dereference() { *g_null = 42; }
// SIGFPE here relies on a processor that traps integer division by zero, as x86 does.
__attribute__((noinline, no_sanitize("undefined"))) void crash_by_division() { g_zero = 7 / g_zero; }
__attribute__((noinline)) void crash_by_trap() { __builtin_trap(); }
// abort and raise send their signal from inside the C library, so the case table names no function
// of this program for them.
__attribute__((noinline)) void crash_by_abort() { std::abort(); }
__attribute__((noinline)) void crash_by_bus_signal() { std::raise(SIGBUS); }

// The volatile frame keeps 512 bytes in use at each depth, and adding frame[0] after the call
// returns keeps the recursion from becoming a loop. The modulo keeps the index in range: depth 513
// writes frame[1].
__attribute__((noinline)) unsigned recurse_forever(unsigned depth) {
  volatile char frame[512];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (depth < g_depth_limit) return recurse_forever(depth + 1) + frame[0];
  return frame[1];
}
void overflow_the_stack() { (void)recurse_forever(0); }

// Must stay directly above break_invariant: a line put between the two makes the expected "At:"
// position wrong.
constexpr unsigned kInvariantLine = __LINE__ + 1;
__attribute__((noinline)) void break_invariant() { TESSARON_INVARIANT(g_zero == 1, "list out of order"); }

std::string read_or_empty(const fs::path& p) { return read_file(p).value_or(""); }

std::string self_exe_name() { return fs::read_symlink("/proc/self/exe").filename().string(); }

// The function that `offset` falls in, as addr2line names it.
std::string function_at(std::uint64_t offset) {
  // The shell that popen starts has a /proc/self of its own, so the path uses this process's pid.
  // Parent and child run the same executable, and the offset is relative to the module, so the
  // child's offset can be looked up here.
  const std::string cmd = fmt::format("addr2line -C -f -e /proc/{}/exe 0x{:x}", ::getpid(), offset);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "";
  char buf[512] = {};
  // With -f the function name comes on the first line and the source position on the second, so
  // one line is enough. Its newline stays, which the callers' substring search ignores; a missing
  // addr2line gives "" and fails that search.
  const bool got = std::fgets(buf, sizeof buf, pipe) != nullptr;
  ::pclose(pipe);
  return got ? std::string(buf) : "";
}

struct Crash {
  std::string module;
  std::uint64_t offset = 0;
  std::string thread;
  int signo = 0;
  std::string name;
};

// "signal {n} ({NAME}) in {module} at +0x{offset:x}\nthread: {name}\n"
std::optional<Crash> parse_crash_line(std::string_view text) {
  // Both helpers eat from the front of the captured `text`, so each step sees only what the one
  // before left. On failure they change nothing.
  auto take = [&text](std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
  };
  auto until = [&text](std::string_view end, std::string& out) {
    const auto at = text.find(end);
    if (at == std::string_view::npos) return false;
    out = std::string(text.substr(0, at));
    text.remove_prefix(at + end.size());
    return true;
  };
  Crash c;
  std::string number, offset;
  // "signal 11 (SIGSEGV) in app at +0x1a2f\nthread: main\n" gives number 11, name SIGSEGV, module
  // app, offset 1a2f and thread main. The order of the steps is the format, and text left after
  // the last newline, such as a second crash line, is refused.
  if (!take("signal ") || !until(" (", number) || !until(") in ", c.name) || !until(" at +0x", c.module) ||
      !until("\nthread: ", offset) || !until("\n", c.thread) || !text.empty())
    return std::nullopt;
  // Checked before converting, because stoi and stoull throw on empty text and accept leading
  // spaces, signs and trailing characters.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (offset.empty() || offset.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  c.signo = std::stoi(number);
  // Base 16 without a prefix: "1a2f" becomes 6703.
  c.offset = std::stoull(offset, nullptr, 16);
  return c;
}

// Runs `body` on a thread named `thread` ("" for the process's own thread)
// in a child whose crash filter writes `path`.
int crash_in_child(const fs::path& path, const std::string& thread, void (*body)()) {
  return test::run_in_child([&] {
    install_crash_filter(path);
    // The join keeps the child from returning before the spawned thread has reached its fault.
    if (thread.empty()) body();
    else spawn_thread(thread, body)->join();
  });
}

class CrashFilter : public ::testing::Test {
 protected:
  fs::path crash_file() const { return tmp_.path() / "last-crash.txt"; }
  test::TempDir tmp_;
};

TEST_F(CrashFilter, WritesTheLineAndDiesByTheSignal) {
  struct Case {
    void (*body)();
    std::string thread;
    int signo;
    std::string name;
    std::string function;  // where the offset must point; "" when outside this program
  };
  const Case cases[] = {
      {crash_by_null_dereference, "game-detection", SIGSEGV, "SIGSEGV", "crash_by_null_dereference"},
      {crash_by_null_dereference, "", SIGSEGV, "SIGSEGV", "crash_by_null_dereference"},
      {crash_by_division, "capture-encode", SIGFPE, "SIGFPE", "crash_by_division"},
      {crash_by_trap, "updates", SIGILL, "SIGILL", "crash_by_trap"},
      {crash_by_abort, "rich-presence", SIGABRT, "SIGABRT", ""},
      {crash_by_bus_signal, "", SIGBUS, "SIGBUS", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " on " + (c.thread.empty() ? "main" : c.thread));
    // Without this, a case that writes nothing would pass on the line of the case before it.
    fs::remove(crash_file());
    const int status = crash_in_child(crash_file(), c.thread, c.body);
    // WTERMSIG has a meaning only for a child ended by a signal, so anything else stops the test
    // here.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signo);
    const std::string text = read_or_empty(crash_file());
    const auto crash = parse_crash_line(text);
    ASSERT_TRUE(crash) << text;
    EXPECT_EQ(crash->signo, c.signo);
    EXPECT_EQ(crash->name, c.name);
    EXPECT_EQ(crash->thread, c.thread.empty() ? "main" : c.thread);
    if (!c.function.empty()) {
      EXPECT_EQ(crash->module, self_exe_name());
      // A substring search, since the demangled name also carries namespaces and parameters.
      EXPECT_NE(function_at(crash->offset).find(c.function), std::string::npos) << text;
    } else {
      EXPECT_FALSE(crash->module.empty()) << text;
    }
  }
}

TEST_F(CrashFilter, ReportsAStackOverflowFromItsOwnStack) {
  // The faulting thread has no stack left, so a handler can run only on an alternate one, which
  // Linux sets per thread; hence a spawned thread rather than the main one.
  const int status = crash_in_child(crash_file(), "detectable-games", overflow_the_stack);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const auto crash = parse_crash_line(read_or_empty(crash_file()));
  ASSERT_TRUE(crash) << read_or_empty(crash_file());
  EXPECT_EQ(crash->thread, "detectable-games");
  EXPECT_NE(function_at(crash->offset).find("recurse_forever"), std::string::npos);
}

TEST_F(CrashFilter, KeepsTheFirstPathAndCanBeInstalledAgain) {
  const fs::path second = tmp_.path() / "second.txt";
  const int status = test::run_in_child([&] {
    install_crash_filter(crash_file());
    install_crash_filter(second);
    // What a library that takes the signals over does; the program then
    // puts the filter back.
    std::signal(SIGSEGV, SIG_DFL);
    reinstall_crash_filter();
    crash_by_null_dereference();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // A line in the first file shows two things: the filter was back after SIG_DFL, and the second
  // install did not move its path.
  EXPECT_TRUE(parse_crash_line(read_or_empty(crash_file())));
  EXPECT_FALSE(fs::exists(second));
}

class PanicHook : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", tmp_.path().string());
    reporter_ = new_error_reporter(tmp_.path() / "cache", "http://127.0.0.1:9", "3.0.0");
  }
  // Read from disk, because what the child changes in its own memory never reaches the parent.
  std::vector<Json> reports() const { return test::report_files_in(reporter_->dir); }

  test::TempDir tmp_;
  test::EnvGuard env_;
  std::shared_ptr<ErrorReporter> reporter_;
};

// Not a std::exception, so there is no what() text and the expected message falls back to "panic".
void throw_int() { throw 42; }
void throw_runtime_error() { throw std::runtime_error("disk gone"); }

TEST_F(PanicHook, ReportsOnThePanickingThreadAndTheProcessLivesOn) {
  struct Case {
    void (*body)();
    std::string thread;
    std::string message;
    std::string at;  // "" for this file and break_invariant's line
    std::string in_backtrace;
  };
  const Case cases[] = {
      {break_invariant, "game-detection", "Native app panicked: list out of order", "", "break_invariant"},
      {throw_int, "rich-presence", "Native app panicked: panic", "unknown", ""},
      {throw_runtime_error, "updates", "Native app panicked: disk gone", "unknown", ""},
  };
  const fs::path alive = tmp_.path() / "alive";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Emptied for each case, so that the count of one report below speaks for this case alone.
    fs::remove_all(reporter_->dir);
    fs::remove(alive);
    const int status = test::run_in_child([&] {
      install_panic_hook(reporter_);
      spawn_thread(c.thread, c.body)->join();
      (void)write_file(alive, "yes");
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(alive));
    const auto all = reports();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["level"], "crash");
    EXPECT_EQ(all[0]["message"], c.message);
    const std::string details = all[0].value("details", "");
    const std::string at = c.at.empty() ? fmt::format("{}:{}", __FILE__, kInvariantLine) : c.at;
    // For throw_int this is "At: unknown\nThread: rich-presence\n\n"; a throw, unlike the
    // invariant macro, brings no source line with it.
    const std::string head = "At: " + at + "\nThread: " + c.thread + "\n\n";
    EXPECT_EQ(details.substr(0, head.size()), head) << details;
    if (!c.in_backtrace.empty()) {
      EXPECT_NE(details.find(c.in_backtrace), std::string::npos) << details;
    }
  }
}

TEST_F(PanicHook, EndsTheProcessAfterAReportOnTheUiThread) {
  const fs::path after = tmp_.path() / "after";
  const int status = test::run_in_child([&] {
    install_panic_hook(reporter_);
    // First shows that a normal result is passed through. If it isn't, the child returns early and
    // the parent misses exit code 70.
    if (run_ui_guarded([] { return 3; }) != 3) return;
    run_ui_guarded([] {
      TESSARON_INVARIANT(false, "the window: no display");
      return 0;
    });
    (void)write_file(after, "reached");
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 70);
  EXPECT_FALSE(fs::exists(after));
  const auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["message"], "Native app panicked: the window: no display");
  EXPECT_NE(all[0].value("details", "").find("\nThread: main\n\n"), std::string::npos);
}

// Reading the volatile g_zero hides from the compiler that the throw is certain.
__attribute__((noinline)) void escape_noexcept() noexcept {
  // An exception that reaches a noexcept boundary ends the process.
  if (g_zero == 0) throw_runtime_error();
}

TEST_F(PanicHook, ReportsWhatEndsTheProcessThroughTerminate) {
  const fs::path crash_file = tmp_.path() / "last-crash.txt";
  const int status = test::run_in_child([&] {
    // With both installed, one ending must leave two traces: the hook's report of the exception
    // and the filter's line for the SIGABRT that follows.
    install_crash_filter(crash_file);
    install_panic_hook(reporter_);
    escape_noexcept();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["message"], "Native app panicked: disk gone");
  const std::string details = all[0].value("details", "");
  EXPECT_NE(details.find("\nThread: main\n\n"), std::string::npos) << details;
  EXPECT_NE(details.find("throw_runtime_error"), std::string::npos) << details;  // the stack of the throw
  const auto crash = parse_crash_line(read_or_empty(crash_file));
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->name, "SIGABRT");
}

}  // namespace
}  // namespace tessaron
