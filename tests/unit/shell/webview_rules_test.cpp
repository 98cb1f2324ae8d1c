#include "shell/webview_rules.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace tessaron {
namespace {

constexpr const char* kOrigin = "https://app.example";

using test::ScopedEnv;

TEST(MainNavigation, StaysOpensOutsideOrIsRefused) {
  struct Case {
    const char* url;
    NavigationDecision decision;
  };
  const Case cases[] = {
      {"https://app.example/app", {true, std::nullopt}},
      {"https://app.example/channels/@me/1", {true, std::nullopt}},
      {"about:blank", {true, std::nullopt}},
      {"about:srcdoc", {true, std::nullopt}},
      {"data:text/html,hi", {true, std::nullopt}},
      {"https://app.example/oauth2/authorize?x=1", {false, ShellEvent{ev::OpenExternal{"https://app.example/oauth2/authorize?x=1"}}}},
      {"https://other.example/page", {false, ShellEvent{ev::OpenExternal{"https://other.example/page"}}}},
      {"mailto:someone@example.com", {false, ShellEvent{ev::OpenExternal{"mailto:someone@example.com"}}}},
      {"http://app.example/app", {false, ShellEvent{ev::OpenExternal{"http://app.example/app"}}}},
      {"javascript:alert(1)", {false, std::nullopt}},
      {"file:///etc/passwd", {false, std::nullopt}},
      {"DATA:text/html,hi", {false, std::nullopt}},
      {"https://user@other.example/", {false, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(main_navigation(c.url, kOrigin), c.decision) << c.url;
}

TEST(MainNewWindow, LoadsInAppOpensOutsideOrDropsAndNeverOpensAWindow) {
  struct Case {
    const char* url;
    std::optional<ShellEvent> post;
  };
  const Case cases[] = {
      {"https://app.example/channels/1", ShellEvent{ev::Navigate{"https://app.example/channels/1"}}},
      {"https://other.example/", ShellEvent{ev::OpenExternal{"https://other.example/"}}},
      {"mailto:a@b.example", ShellEvent{ev::OpenExternal{"mailto:a@b.example"}}},
      {"about:blank", ShellEvent{ev::Navigate{"about:blank"}}},
      {"javascript:void(0)", std::nullopt},
      {"file:///tmp/x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(main_new_window(c.url, kOrigin), c.post) << c.url;
}

TEST(HelperNavigation, OnlyBuiltInPages) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"app://picker/", true}, {"about:blank", true},       {"data:text/html,x", true},
      {"https://x.example/", false}, {"http://127.0.0.1/", false}, {"file:///etc/passwd", false},
      {"HTTPS://x.example/", true},  // the prefixes are exact; the engine lower-cases schemes before asking
  };
  for (const Case& c : cases) EXPECT_EQ(helper_may_navigate(c.url), c.allowed) << c.url;
}

TEST(Permissions, OnlyMediaAndNotificationsForTheConfiguredOrigin) {
  struct Case {
    PermissionKind kind;
    const char* requester;
    bool allowed;
  };
  const Case cases[] = {
      {PermissionKind::Microphone, kOrigin, true},
      {PermissionKind::Camera, kOrigin, true},
      {PermissionKind::Notifications, kOrigin, true},
      {PermissionKind::Microphone, "https://other.example", false},
      {PermissionKind::Camera, "https://app.example:8443", false},
      {PermissionKind::Notifications, "null", false},
      {PermissionKind::Microphone, "https://APP.example", false},
      {PermissionKind::Geolocation, kOrigin, false},
      {PermissionKind::ClipboardRead, kOrigin, false},
      {PermissionKind::Sensors, kOrigin, false},
      {PermissionKind::AutomaticDownloads, kOrigin, false},
      {PermissionKind::FileReadWrite, kOrigin, false},
      {PermissionKind::Autoplay, kOrigin, false},
      {PermissionKind::LocalFonts, kOrigin, false},
      {PermissionKind::MidiSysex, kOrigin, false},
      {PermissionKind::WindowManagement, kOrigin, false},
      {PermissionKind::MouseLock, kOrigin, false},
      {PermissionKind::DesktopCapture, kOrigin, false},
      {PermissionKind::Unknown, kOrigin, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(permission_allowed(c.kind, c.requester, kOrigin), c.allowed)
        << static_cast<int>(c.kind) << " " << c.requester;
}

// With the own picker off the web view's own capture serves the page, so
// the configured origin may capture the screen; with it on, never.
TEST(Permissions, ScreenCaptureOnlyForTheConfiguredOriginWithTheOwnPickerOff) {
  struct Case {
    std::optional<std::string> system_picker;
    const char* requester;
    bool allowed;
  };
  const Case cases[] = {
      {"1", kOrigin, true},
      {"1", "https://other.example", false},
      {"1", "null", false},
      {std::nullopt, kOrigin, false},
      {"0", kOrigin, false},
      {"1 ", kOrigin, false},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env("TESSARON_SYSTEM_PICKER", c.system_picker);
    EXPECT_EQ(permission_allowed(PermissionKind::DesktopCapture, c.requester, kOrigin), c.allowed)
        << c.system_picker.value_or("(unset)") << " " << c.requester;
  }
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tessaron-downloads-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "suggested");
  }
  void TearDown() override { fs::remove_all(root_); }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  fs::path root_;
};

TEST_F(Downloads, FolderFromTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> profile;
    std::optional<fs::path> folder;
  };
  const Case cases[] = {
      {"/data/dl", "/home/u", "/profile", fs::path("/data/dl")},
      {std::nullopt, "/home/u", "/profile", fs::path("/home/u/Downloads")},
      {"", "/home/u", std::nullopt, fs::path("/home/u/Downloads")},
      {std::nullopt, std::nullopt, "/profile", fs::path("/profile/Downloads")},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_DOWNLOAD_DIR", c.xdg);
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.profile);
    EXPECT_EQ(download_folder(), c.folder);
  }
}

TEST_F(Downloads, LandInTheFolderWithoutReplacingAnything) {
  ScopedEnv xdg("XDG_DOWNLOAD_DIR", std::nullopt);
  ScopedEnv home("HOME", root_.string());
  const fs::path suggested = root_ / "suggested" / "report.pdf";
  // The folder is created on first use.
  EXPECT_EQ(download_destination(suggested), root_ / "Downloads" / "report.pdf");
  EXPECT_TRUE(fs::is_directory(root_ / "Downloads"));
  touch(root_ / "Downloads" / "report.pdf");
  EXPECT_EQ(download_destination(suggested), root_ / "Downloads" / "report (1).pdf");
  touch(root_ / "Downloads" / "report (1).pdf");
  fs::create_directory(root_ / "Downloads" / "report (2).pdf");  // a folder counts as taken too
  EXPECT_EQ(download_destination(suggested), root_ / "Downloads" / "report (3).pdf");
  touch(root_ / "Downloads" / "README");
  EXPECT_EQ(download_destination(root_ / "README"), root_ / "Downloads" / "README (1)");
}

TEST_F(Downloads, WithoutAFolderTheSuggestionStaysButIsNotReplaced) {
  ScopedEnv xdg("XDG_DOWNLOAD_DIR", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  const fs::path suggested = root_ / "suggested" / "a.tar.gz";
  EXPECT_EQ(download_destination(suggested), suggested);
  touch(suggested);
  EXPECT_EQ(download_destination(suggested), root_ / "suggested" / "a.tar (1).gz");
}

}  // namespace
}  // namespace tessaron
