#include "core/log_file.h"

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace tessaron {
namespace {

using log::Level;
using namespace std::chrono;

TEST(LogLevel, OnlyOneWholeLevelNameInAnyCaseCounts) {
  struct Case {
    std::optional<std::string> value;  // nothing: unset
    Level normal;
    Level debug;
  };
  const Case cases[] = {
      {"warn", Level::Warn, Level::Warn},
      {"WARN", Level::Warn, Level::Warn},
      {"Trace", Level::Trace, Level::Trace},
      {"error", Level::Error, Level::Error},
      {"off", Level::Off, Level::Off},
      {"OFF", Level::Off, Level::Off},
      {"oFf", Level::Off, Level::Off},
      {"info", Level::Info, Level::Info},
      {"debug", Level::Debug, Level::Debug},
      {"warn,tessaron_core=debug", Level::Info, Level::Debug},
      {"tessaron_core=warn", Level::Info, Level::Debug},
      {" warn", Level::Info, Level::Debug},
      {"warn\n", Level::Info, Level::Debug},
      {"warning", Level::Info, Level::Debug},
      {"", Level::Info, Level::Debug},
      {"w\xFF"
       "rn",
       Level::Info, Level::Debug},
      {std::nullopt, Level::Info, Level::Debug},
  };
  test::EnvGuard env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    env.set("TESSARON_LOG", c.value);
    EXPECT_EQ(log_level_from_env(false), c.normal);
    EXPECT_EQ(log_level_from_env(true), c.debug);
  }
}

TEST(LogLine, LevelNamePaddedToFiveColumns) {
  // 2026-03-01T12:00:00Z
  const system_clock::time_point when{seconds(1772366400)};
  struct Case {
    Level level;
    const char* line;
  };
  const Case cases[] = {
      {Level::Error, "2026-03-01T12:00:00Z ERROR tessaron_native: it broke"},
      {Level::Warn, "2026-03-01T12:00:00Z WARN  tessaron_native: it broke"},
      {Level::Info, "2026-03-01T12:00:00Z INFO  tessaron_native: it broke"},
      {Level::Debug, "2026-03-01T12:00:00Z DEBUG tessaron_native: it broke"},
      {Level::Trace, "2026-03-01T12:00:00Z TRACE tessaron_native: it broke"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_log_line(when + milliseconds(999), c.level, "tessaron_native", "it broke"), c.line);
}

TEST(LogLine, BytesThatAreNotUtf8AreReplaced) {
  const system_clock::time_point when{seconds(1772366400)};
  EXPECT_EQ(format_log_line(when, Level::Info, "tessaron_core::rpc", "Rich Presence on /run/caf\xE9/discord-ipc-0"),
            "2026-03-01T12:00:00Z INFO  tessaron_core::rpc: Rich Presence on /run/caf\xEF\xBF\xBD/discord-ipc-0");
  EXPECT_EQ(format_log_line(when, Level::Warn, "t\xC3", "cut \xE6\x97 and \xC3\xA9 whole"),
            "2026-03-01T12:00:00Z WARN  t\xEF\xBF\xBD: cut \xEF\xBF\xBD and \xC3\xA9 whole");
}

TEST(FileLoggerFilter, DropsTheShellAndWebViewTargetsAndWhatIsTooVerbose) {
  const FileLogger logger(std::nullopt, Level::Info, nullptr, false);
  struct Case {
    Level level;
    const char* target;
    bool written;
  };
  const Case cases[] = {
      {Level::Info, "tessaron_native", true},
      {Level::Error, "tessaron_core::games", true},
      {Level::Debug, "tessaron_native", false},
      {Level::Trace, "tessaron_native", false},
      {Level::Error, "qt.qpa.xcb", false},
      {Level::Warn, "qt.webenginecontext", false},
      {Level::Info, "js", false},
      {Level::Error, "js", false},
      {Level::Info, "qtessaron", true},
  };
  for (const auto& c : cases) EXPECT_EQ(logger.enabled(c.level, c.target), c.written) << c.target;

  const FileLogger off(std::nullopt, Level::Off, nullptr, false);
  EXPECT_FALSE(off.enabled(Level::Error, "tessaron_native"));
}

}  // namespace
}  // namespace tessaron
