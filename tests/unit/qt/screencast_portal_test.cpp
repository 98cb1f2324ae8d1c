#include "shell/qt/screencast_portal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/scoped_env.h"

namespace tessaron::qt {
namespace {

TEST(WaylandSession, EitherTheSessionTypeOrAWaylandDisplaySaysSo) {
  struct Case {
    std::optional<std::string> session_type;
    std::optional<std::string> wayland_display;
    bool wayland;
  };
  const Case cases[] = {
      {"wayland", std::nullopt, true},
      {std::nullopt, "wayland-0", true},
      {"x11", "wayland-1", true},
      {"x11", std::nullopt, false},
      {"Wayland", std::nullopt, false},
      {std::nullopt, "", false},
      {"tty", "", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session_type.value_or("(unset)") + " / " + c.wayland_display.value_or("(unset)"));
    test::ScopedEnv type("XDG_SESSION_TYPE", c.session_type);
    test::ScopedEnv display("WAYLAND_DISPLAY", c.wayland_display);
    EXPECT_EQ(wayland_session(), c.wayland);
  }
}

}  // namespace
}  // namespace tessaron::qt
