#include "core/crash.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/reports.h"
#include "tests/support/child_process.h"
#include "tests/support/report_files.h"
#include "tests/support/test_env.h"

namespace tessaron {
namespace {

std::string numbered_lines(int from, int to, const char* eol = "\n") {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("line {}{}", i, eol);
  return out;
}

class PreviousRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", tmp_.path().string());
    reporter_ = new_error_reporter(tmp_.path() / "cache", "http://127.0.0.1:9", "3.0.0");
    ASSERT_TRUE(create_private_dirs(reporter_->dir));
    log_path_ = tmp_.path() / "cache" / "tessaron.log";
  }

  void put(const fs::path& path, std::string_view text) { ASSERT_TRUE(write_file(path, text)); }
  fs::path marker() const { return running_marker_path(*reporter_); }
  fs::path crash_file() const { return crash_file_path(*reporter_); }
  std::vector<Json> reports() const { return test::report_files_in(reporter_->dir); }

  void expect_new_marker() const {
    const auto text = read_file(marker());
    ASSERT_TRUE(text) << "no marker";
    const std::string head = fmt::format("version=3.0.0\npid={}\nstarted=", ::getpid());
    ASSERT_TRUE(text->starts_with(head)) << *text;
    // "2026-03-01T12:00:00Z" and a line feed
    const std::string stamp = text->substr(head.size());
    ASSERT_EQ(stamp.size(), 21u) << *text;
    for (std::size_t i = 0; i < 20; ++i) {
      const char want = std::string_view("dddd-dd-ddTdd:dd:ddZ")[i];
      if (want == 'd') {
        EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << *text;
      } else {
        EXPECT_EQ(stamp[i], want) << *text;
      }
    }
    EXPECT_EQ(stamp.back(), '\n');
  }

  test::TempDir tmp_;
  test::EnvGuard env_;
  std::shared_ptr<ErrorReporter> reporter_;
  fs::path log_path_;
};

TEST_F(PreviousRun, JudgesTheMarkersProcessId) {
  // Stays alive until the end of the test; the other one is reaped.
  test::ChildProcess live([](const test::ChildProcess::Ready& ready) {
    ready();
    for (;;) ::pause();
  });
  ASSERT_TRUE(live.wait_ready());
  test::ChildProcess gone([] {});
  gone.wait();

  struct Case {
    std::optional<std::string> marker;  // {live}, {dead}, {self} stand for process ids
    bool report;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"version=3.0.0\nstarted=2026-03-01T12:00:00Z\n", true},
      {"version=3.0.0\npid=\nstarted=2026-03-01T12:00:00Z\n", true},
      {"pid=-1\n", true},
      {"pid=4294967296\n", true},
      {"pid=4294967295\n", true},  // in range, but no process can have it
      {"pid=0\n", true},
      {"pid= {live}\n", true},
      {"pid={live}x\n", true},
      {"pid={self}\n", true},
      {"pid={dead}\n", true},
      {"pid={dead}\npid={live}\n", true},  // only the first pid line counts
      {"version=3.0.0\npid={live}\nstarted=2026-03-01T12:00:00Z\n", false},
      {"pid=+{live}", false},
      {"pid=000{live}\n", false},
      {"version=3.0.0\r\npid={live}\r\nstarted=2026-03-01T12:00:00Z\r\n", false},
      {"pid={live}\n\xFF\n", false},  // not UTF-8: not read, so not judged
  };
  const std::string crash = "signal 11 (SIGSEGV) in tessaron at +0x1f2e\nthread: main\n";
  put(log_path_, numbered_lines(1, 3));
  for (const auto& c : cases) {
    std::string marker_text;
    if (c.marker) {
      marker_text = fmt::format(fmt::runtime(*c.marker), fmt::arg("live", live.pid()), fmt::arg("dead", gone.pid()),
                                fmt::arg("self", ::getpid()));
      put(marker(), marker_text);
    } else {
      fs::remove(marker());
    }
    put(crash_file(), crash);
    const std::size_t before = reports().size();

    check_previous_run(*reporter_, log_path_);

    const auto after = reports();
    ASSERT_EQ(after.size(), before + (c.report ? 1 : 0)) << marker_text;
    if (c.report) {
      const Json& r = after.back();
      EXPECT_EQ(r["level"], "crash");
      EXPECT_EQ(r["message"], "Tessaron closed unexpectedly: signal 11 (SIGSEGV) in tessaron at +0x1f2e");
      EXPECT_EQ(r["details"], marker_text + "\n" + crash + "\n\nThe end of the log:\nline 1\nline 2\nline 3");
    }
    EXPECT_FALSE(fs::exists(crash_file())) << marker_text;
    expect_new_marker();
  }
}

TEST_F(PreviousRun, ReportsAKilledRunWithoutCrashLine) {
  struct Case {
    std::optional<std::string> crash;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, "Tessaron closed unexpectedly"},
      {"", "Tessaron closed unexpectedly"},
      {"\nthread: main\n", "Tessaron closed unexpectedly"},
      {"signal 6 (SIGABRT) in libc.so.6 at +0x8aebc\r\nthread: updates\r\n",
       "Tessaron closed unexpectedly: signal 6 (SIGABRT) in libc.so.6 at +0x8aebc"},
  };
  const std::string killed = "version=3.0.0\npid=4294967295\nstarted=2026-03-01T12:00:00Z\n";
  put(log_path_, numbered_lines(1, 100));
  for (const auto& c : cases) {
    put(marker(), killed);
    if (c.crash) put(crash_file(), *c.crash);
    check_previous_run(*reporter_, log_path_);
    const auto all = reports();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["message"], c.message);
    EXPECT_EQ(all.back()["details"],
              killed + "\n" + c.crash.value_or("") + "\n\nThe end of the log:\n" + numbered_lines(41, 99) + "line 100");
  }
}

TEST_F(PreviousRun, FirstStartWritesOnlyTheMarker) {
  fs::remove_all(reporter_->dir);
  check_previous_run(*reporter_, log_path_);
  EXPECT_TRUE(reports().empty());
  expect_new_marker();
  clear_running_marker(*reporter_);
  EXPECT_FALSE(fs::exists(marker()));
  clear_running_marker(*reporter_);  // nothing to delete: no error
}

TEST(LogTail, KeepsTheLastSixtyLines) {
  test::TempDir tmp;
  const fs::path log = tmp.path() / "tessaron.log";
  struct Case {
    std::string content;
    std::string tail;
  };
  const Case cases[] = {
      {numbered_lines(1, 100), numbered_lines(41, 99) + "line 100"},
      {numbered_lines(1, 10), numbered_lines(1, 9) + "line 10"},
      {numbered_lines(1, 61, "\r\n") + "no line feed", numbered_lines(3, 61) + "no line feed"},
      {"", ""},
      {"\n\n", "\n"},
      {numbered_lines(1, 10) + "caf\xC3", ""},  // not UTF-8: nothing
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(log, c.content));
    EXPECT_EQ(log_tail(log), c.tail) << c.content;
  }
  EXPECT_EQ(log_tail(tmp.path() / "missing.log"), "");
  EXPECT_EQ(log_tail(tmp.path()), "");  // a folder
}

}  // namespace
}  // namespace tessaron
