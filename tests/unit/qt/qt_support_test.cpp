#include "shell/qt/qt_support.h"

#include <gtest/gtest.h>

#include "core/log_file.h"

namespace tessaron {
namespace {

// What Qt hands the message handler never reaches the log file, at any
// level, while the program's own records do.
TEST(QtMessageTarget, QtRecordsNeverReachTheLogFile) {
  const FileLogger logger(std::nullopt, log::Level::Trace, nullptr, false);
  const struct {
    const char* category;
    const char* target;
  } cases[] = {
      {"qt.qpa.xcb", "qt.qpa.xcb"},
      {"qt.webenginecontext", "qt.webenginecontext"},
      {"default", "qt.default"},
      {nullptr, "qt.default"},
      {"", "qt.default"},
      {"js", "js"},
      {"kf.windowsystem", "qt.kf.windowsystem"},
      {"tessaron_native", "qt.tessaron_native"},
  };
  for (const auto& c : cases) {
    const std::string target = qt::qt_message_target(c.category);
    EXPECT_EQ(target, c.target) << (c.category ? c.category : "(null)");
    for (log::Level level : {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug})
      EXPECT_FALSE(logger.enabled(level, target)) << target;
  }
  EXPECT_TRUE(logger.enabled(log::Level::Info, "tessaron_native"));
}

}  // namespace
}  // namespace tessaron
