/*
 * Checks the shell's web view rules by calling them directly, without opening a web view. Most
 * tests walk a table of cases and print the failing one, so a rule is extended by adding a row.
 * The download folder and the picker setting come from environment variables, which ScopedEnv sets
 * for each case. CaptureFallback and DownloadGate keep state between calls and are handed their
 * times, so their tests depend on the order of calls but never sleep. The download tests work on
 * real files in a temporary directory.
 */
#include "shell/webview_rules.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "tests/support/scoped_env.h"

namespace tessaron {
namespace {

constexpr const char* kOrigin = "https://app.example";

using test::ScopedEnv;

TEST(MainNavigation, StaysOpensOutsideOrIsRefused) {
  constexpr NavigationStart page = NavigationStart::Page;
  constexpr NavigationStart native = NavigationStart::Native;
  struct Case {
    const char* url;
    NavigationStart start;
    NavigationDecision decision;
  };
  const Case cases[] = {
      {"https://app.example/app", page, {true, std::nullopt}},
      {"https://app.example/app", native, {true, std::nullopt}},
      {"https://app.example/channels/@me/1", page, {true, std::nullopt}},
      {"https://app.example/oauth2/authorize?x=1",
       page,
       {false, ShellEvent{ev::OpenExternal{"https://app.example/oauth2/authorize?x=1"}}}},
      {"https://other.example/page", page, {false, ShellEvent{ev::OpenExternal{"https://other.example/page"}}}},
      {"mailto:someone@example.com", page, {false, ShellEvent{ev::OpenExternal{"mailto:someone@example.com"}}}},
      {"http://app.example/app", page, {false, ShellEvent{ev::OpenExternal{"http://app.example/app"}}}},
      {"javascript:alert(1)", page, {false, std::nullopt}},
      {"file:///etc/passwd", page, {false, std::nullopt}},
      {"https://user@other.example/", page, {false, std::nullopt}},
      // Blank, data and built-in documents: only when the native side loads
      // them (the offline page); a document asking for one would leave an
      // empty frameless window.
      {"data:text/html,offline", native, {true, std::nullopt}},
      {"app://offline/", native, {true, std::nullopt}},
      {"about:blank", native, {true, std::nullopt}},
      {"about:blank", page, {false, std::nullopt}},
      {"about:blank#x", page, {false, std::nullopt}},
      {"about:srcdoc", page, {false, std::nullopt}},
      {"data:text/html,hi", page, {false, std::nullopt}},
      {"DATA:text/html,hi", page, {false, std::nullopt}},
      {"app://offline/", page, {false, std::nullopt}},
      {"about:blank#blocked", page, {false, std::nullopt}},
      {"about:blank#blocked", native, {false, std::nullopt}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(main_navigation(c.url, kOrigin, c.start), c.decision)
        << c.url << (c.start == native ? " (native)" : " (page)");
}

TEST(MainNavigation, ABlankDocumentThatGotInBringsTheAppBack) {
  struct Case {
    const char* url;
    const char* last_app_url;
    std::optional<ShellEvent> post;
  };
  const Case cases[] = {
      {"about:blank", "https://app.example/channels/1", ShellEvent{ev::Navigate{"https://app.example/channels/1"}}},
      {"about:blank#blocked", "https://app.example/app", ShellEvent{ev::Navigate{"https://app.example/app"}}},
      {"about:blank", "", ShellEvent{ev::Navigate{"https://app.example/app"}}},
      {"https://app.example/channels/1", "https://app.example/app", std::nullopt},
      {"data:text/html,offline", "https://app.example/app", std::nullopt},  // the offline page is ours
      {"app://offline/", "https://app.example/app", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(restore_after_blank(c.url, kOrigin, c.last_app_url), c.post) << c.url;
  EXPECT_TRUE(is_app_page("https://app.example/channels/1", kOrigin));
  EXPECT_FALSE(is_app_page("about:blank", kOrigin));
  EXPECT_FALSE(is_app_page("https://app.example/oauth2/x", kOrigin));
}

TEST(MainNewWindow, LoadsInAppOpensOutsideOrDropsAndNeverOpensAWindow) {
  struct Case {
    const char* url;
    bool pressed;  // the user started the request (a press or key)
    std::optional<ShellEvent> post;
  };
  const Case cases[] = {
      {"https://app.example/channels/1", true, ShellEvent{ev::Navigate{"https://app.example/channels/1"}}},
      {"https://other.example/", true, ShellEvent{ev::OpenExternal{"https://other.example/"}}},
      {"mailto:a@b.example", true, ShellEvent{ev::OpenExternal{"mailto:a@b.example"}}},
      {"about:blank", true, std::nullopt},          // window.open() without a URL
      {"about:blank#blocked", true, std::nullopt},  // window.open("javascript:...")
      {"data:text/html,x", true, std::nullopt},
      {"javascript:void(0)", true, std::nullopt},
      {"file:///tmp/x", true, std::nullopt},
      // A frame's script on its own moves nothing and opens nothing.
      {"https://app.example/invite/abc", false, std::nullopt},
      {"https://app.example/channels/1", false, std::nullopt},
      {"https://other.example/", false, std::nullopt},
      {"mailto:a@b.example", false, std::nullopt},
      {"about:blank", false, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(main_new_window(c.url, kOrigin, c.pressed), c.post) << c.url << (c.pressed ? " pressed" : " unprompted");
}

TEST(PageTitle, TheAddressInPlaceOfABlankTitleCountsAsBlank) {
  struct Case {
    const char* title;
    const char* url;
    bool address;
  };
  const Case cases[] = {
      {"127.0.0.1:47613/app", "http://127.0.0.1:47613/app", true},
      {"http://127.0.0.1:47613/app", "http://127.0.0.1:47613/app", true},
      {"https://app.example/channels/1?x=2", "https://app.example/channels/1?x=2", true},
      {"app.example", "http://user:pw@app.example/", true},
      {"Tessaron", "https://app.example/app", false},
      {"app.example/app", "https://app.example/app", false},  // only http loses its scheme
      {"#general | Tessaron", "https://app.example/channels/1", false},
      {"", "https://app.example/app", false},
  };
  for (const Case& c : cases) EXPECT_EQ(title_is_address(c.title, c.url), c.address) << c.title << " " << c.url;
}

TEST(HelperNavigation, OnlyBuiltInPages) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"app://picker/", true},       {"about:blank", true},        {"data:text/html,x", true},
      {"https://x.example/", false}, {"http://127.0.0.1/", false}, {"file:///etc/passwd", false},
      {"HTTPS://x.example/", true},  // the prefixes are exact; the engine lower-cases schemes before asking
  };
  for (const Case& c : cases) EXPECT_EQ(helper_may_navigate(c.url), c.allowed) << c.url;
}

// Two conditions must hold: the kind is one of three, and the requester equals the configured
// origin as text, so another port or upper-case letters are enough for a refusal. "null" is how
// browsers write an opaque origin, such as that of a sandboxed frame.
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

// A request's outcome: answered at once (granted or not), or held.
struct CaptureOutcome {
  // One entry per call of the callback, so a request answered twice shows as two entries and one
  // never answered as none.
  std::vector<bool> answers;
  std::optional<std::uint64_t> held;
};

CaptureOutcome ask_capture(CaptureFallback& fallback, const char* requester, const char* top,
                           CaptureFallback::Clock::time_point at) {
  // Shared with the callback, because fallback can keep the callback after answer_desktop_capture
  // has returned.
  auto answers = std::make_shared<std::vector<bool>>();
  CaptureOutcome outcome;
  outcome.held = answer_desktop_capture(requester, top, kOrigin, fallback, at,
                                        [answers](bool granted) { answers->push_back(granted); });
  // Nothing follows: a wait ends.
  if (outcome.held) fallback.give_up(*outcome.held);
  // Copied only now, because the refusal of a held request is added by give_up.
  outcome.answers = *answers;
  return outcome;
}

// Only the app's top document may capture the screen: at once with our
// picker off (the web view's capture serves it), after a fallback to that
// capture with our picker on, and never for a frame of another origin.
TEST(Permissions, ScreenCaptureForTheAppsTopDocumentWhenOurPickerIsOffOrFellBack) {
  using namespace std::chrono_literals;
  enum Outcome { Granted, Denied, HeldThenDenied };
  struct Case {
    // nullopt leaves the variable unset. Only the exact text 1 turns our picker off; 0, or 1
    // followed by a space, is held just like an unset variable.
    std::optional<std::string> system_picker;
    const char* requester;
    const char* top;
    bool fell_back;
    Outcome outcome;
  };
  const char* other = "https://other.example";
  const Case cases[] = {
      {"1", kOrigin, kOrigin, false, Granted},
      {"1", other, kOrigin, false, Denied},  // a frame of another site in the app
      {"1", kOrigin, other, false, Denied},  // the app's frame in another page
      {"1", "null", kOrigin, false, Denied},
      {std::nullopt, kOrigin, kOrigin, false, HeldThenDenied},
      {"0", kOrigin, kOrigin, false, HeldThenDenied},
      {"1 ", kOrigin, kOrigin, false, HeldThenDenied},
      {std::nullopt, kOrigin, kOrigin, true, Granted},
      {std::nullopt, other, kOrigin, true, Denied},
      {std::nullopt, kOrigin, other, true, Denied},
      {std::nullopt, "https://app.example:8443", kOrigin, true, Denied},
  };
  const CaptureFallback::Clock::time_point t0{};
  for (const Case& c : cases) {
    // The value changes from case to case within one process, so it has to be read at each
    // request; one cached on first use would break later rows.
    ScopedEnv env("TESSARON_SYSTEM_PICKER", c.system_picker);
    CaptureFallback fallback;
    if (c.fell_back) fallback.fell_back(t0);
    const CaptureOutcome got = ask_capture(fallback, c.requester, c.top, t0 + 1s);
    // Denied and HeldThenDenied both end in a single false, so only the check of held below tells
    // them apart.
    const std::vector<bool> want = c.outcome == Granted ? std::vector<bool>{true} : std::vector<bool>{false};
    EXPECT_EQ(got.answers, want) << c.system_picker.value_or("(unset)") << " " << c.requester << " in " << c.top;
    EXPECT_EQ(got.held.has_value(), c.outcome == HeldThenDenied)
        << c.system_picker.value_or("(unset)") << " " << c.requester << " in " << c.top;
  }
}

// A refused request from another frame leaves the fallback to the app.
TEST(Permissions, AnotherFramesRequestLeavesTheFallbackUnused) {
  using namespace std::chrono_literals;
  ScopedEnv env("TESSARON_SYSTEM_PICKER", std::nullopt);
  const CaptureFallback::Clock::time_point t0{};
  CaptureFallback fallback;
  fallback.fell_back(t0);
  EXPECT_EQ(ask_capture(fallback, "https://other.example", kOrigin, t0 + 1s).answers, std::vector<bool>{false});
  // Had the other frame's request at 1 s used up the fallback, this one at 2 s would be held and
  // refused instead of granted.
  EXPECT_EQ(ask_capture(fallback, kOrigin, kOrigin, t0 + 2s).answers, std::vector<bool>{true});
  EXPECT_EQ(ask_capture(fallback, kOrigin, kOrigin, t0 + 3s).answers, std::vector<bool>{false}) << "used up";
}

// A request and the notice that our picker fell back can arrive in either order, and both orders
// are played through here. ask returns nullopt when it has answered at once, and an id for give_up
// when the request waits. Times only move forward, and answers is cleared between the blocks.
TEST(CaptureFallback, OneGrantPerFallbackWithinTheWindow) {
  using namespace std::chrono_literals;
  using Clock = CaptureFallback::Clock;
  const Clock::time_point t0{};
  std::vector<std::string> answers;
  // The name is copied into the callback, since f can hold it after this call. answers is captured
  // by reference and declared before f, so it outlives f.
  const auto answer_as = [&answers](std::string name) {
    return [&answers, name](bool granted) { answers.push_back(name + (granted ? " granted" : " refused")); };
  };
  CaptureFallback f;

  // Without a fallback a request waits, and is refused when none comes.
  auto held = f.ask(t0, answer_as("a"));
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(answers.empty());
  f.give_up(*held);
  EXPECT_EQ(answers, std::vector<std::string>{"a refused"});
  answers.clear();

  // One fallback, one grant.
  f.fell_back(t0 + 10s);
  EXPECT_FALSE(f.ask(t0 + 12s, answer_as("b")).has_value());
  held = f.ask(t0 + 13s, answer_as("c"));
  ASSERT_TRUE(held.has_value());
  f.give_up(*held);
  EXPECT_EQ(answers, (std::vector<std::string>{"b granted", "c refused"}));
  answers.clear();

  // A fallback that no request followed within the window is gone.
  f.fell_back(t0 + 20s);
  held = f.ask(t0 + 20s + CaptureFallback::kFallbackWindow + 1s, answer_as("d"));
  ASSERT_TRUE(held.has_value());
  f.give_up(*held);
  f.fell_back(t0 + 100s);
  // Exactly at the end of the window the fallback still counts, while for d, one second later, it
  // did not: the limit is inclusive.
  EXPECT_FALSE(f.ask(t0 + 100s + CaptureFallback::kFallbackWindow, answer_as("e")).has_value());
  EXPECT_EQ(answers, (std::vector<std::string>{"d refused", "e granted"}));
  answers.clear();

  // A request that came before its fallback's notice is granted by it, and
  // that uses the fallback up; a later give_up changes nothing.
  held = f.ask(t0 + 200s, answer_as("f"));
  ASSERT_TRUE(held.has_value());
  f.fell_back(t0 + 201s);
  f.give_up(*held);
  // The fallback at 201 s went to f, so g has to wait. Were it still kept, one fallback would give
  // two captures.
  held = f.ask(t0 + 202s, answer_as("g"));
  ASSERT_TRUE(held.has_value());
  f.give_up(*held);
  EXPECT_EQ(answers, (std::vector<std::string>{"f granted", "g refused"}));
  answers.clear();

  // A notice too late for the waiting request refuses it and stays for
  // the next one; a second waiting request takes the first one's place.
  held = f.ask(t0 + 300s, answer_as("h"));
  f.fell_back(t0 + 300s + CaptureFallback::kEarlyRequestWait + 1s);
  // The 307 s is fixed, while the notice comes at 301 s plus kEarlyRequestWait. The request must
  // fall no later than kFallbackWindow after that notice, so a change to either constant may call
  // for another figure here.
  EXPECT_FALSE(f.ask(t0 + 307s, answer_as("i")).has_value());
  const auto first = f.ask(t0 + 400s, answer_as("j"));
  const auto second = f.ask(t0 + 401s, answer_as("k"));
  ASSERT_TRUE(first && second);
  // This id is out of date, because k has taken the place of j. give_up must compare ids and not
  // end whatever is waiting, or k would be refused here and the fallback at 402 s would find no
  // request.
  f.give_up(*first);
  f.fell_back(t0 + 402s);
  EXPECT_EQ(answers, (std::vector<std::string>{"h refused", "i granted", "j refused", "k granted"}));
}

// Gives each test a directory of its own, named by process id and test, so that tests running at
// the same time don't share files.
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tessaron-downloads-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run never reaches TearDown, and process ids are reused. A leftover same.txt would
    // shift the numbered names that the tests expect.
    fs::remove_all(root_);
    fs::create_directories(root_ / "suggested");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The one byte makes the file differ from a freshly reserved name, which release_download_path
  // removes.
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  fs::path root_;
};

// XDG_DOWNLOAD_DIR wins and is used as it stands; HOME, then USERPROFILE, get Downloads appended.
// An empty XDG_DOWNLOAD_DIR counts as unset: "" with /home/u gives /home/u/Downloads.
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
  // The folder is created on first use; every answer is a file of its own.
  EXPECT_EQ(download_destination(suggested).value(), root_ / "Downloads" / "report.pdf");
  // The answer is more than a name: the file exists by the time download_destination returns. That
  // is why the next call moves on to report (1).pdf.
  EXPECT_TRUE(fs::is_regular_file(root_ / "Downloads" / "report.pdf"));
  EXPECT_EQ(download_destination(suggested).value(), root_ / "Downloads" / "report (1).pdf");
  fs::create_directory(root_ / "Downloads" / "report (2).pdf");                   // a folder counts as taken too
  fs::create_symlink(root_ / "nowhere", root_ / "Downloads" / "report (3).pdf");  // and a dangling link
  // The plain name and 1 are files, 2 is a folder and 3 a link to nothing, so 4 is the first free
  // number. A check with exists would follow the link and take 3 for free.
  EXPECT_EQ(download_destination(suggested).value(), root_ / "Downloads" / "report (4).pdf");
  EXPECT_FALSE(fs::exists(root_ / "nowhere")) << "the link at a taken name was followed";
  touch(root_ / "Downloads" / "README");
  EXPECT_EQ(download_destination(root_ / "README").value(), root_ / "Downloads" / "README (1)");
}

// With no variable set, the suggested directory itself is used. Only the last part counts as the
// extension: a.tar.gz splits into a.tar and .gz, with the number between them.
TEST_F(Downloads, WithoutAFolderTheSuggestionStaysButIsNotReplaced) {
  ScopedEnv xdg("XDG_DOWNLOAD_DIR", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  const fs::path suggested = root_ / "suggested" / "a.tar.gz";
  touch(suggested);
  EXPECT_EQ(download_destination(suggested).value(), root_ / "suggested" / "a.tar (1).gz");
}

// Looking whether a name is free and creating it afterwards would let two threads settle on the
// same one. The reservation has to be a single step that fails when the file exists.
TEST_F(Downloads, SameNameDownloadsStartedTogetherGetFilesOfTheirOwn) {
  constexpr int kDownloads = 8;
  // Sized before the threads start, so each writes its own element without a lock; the results are
  // read after the joins.
  std::vector<std::optional<fs::path>> got(kDownloads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDownloads; ++i)
    threads.emplace_back([&, i] {
      if (auto path = reserve_download_path(root_, "same.txt")) got[i] = *path;
    });
  for (std::thread& t : threads) t.join();
  std::set<fs::path> distinct;
  for (const auto& path : got) {
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(fs::is_regular_file(*path)) << *path;
    distinct.insert(*path);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kDownloads));
  EXPECT_TRUE(distinct.count(root_ / "same.txt"));
  EXPECT_TRUE(distinct.count(root_ / "same (7).txt"));
}

// The limit is 255 bytes, not letters, and includes the number and the extension. Files of earlier
// cases stay in root_, so the names must shorten to different results for the second round to get
// exactly " (1)".
TEST_F(Downloads, ANameTooLongIsShortenedKeepingItsExtension) {
  std::string stem;
  for (int i = 0; i < 200; ++i) stem += "\xC3\xA9";  // 400 bytes of two-byte letters
  const struct {
    std::string name;
    std::string ends_with;
  } cases[] = {
      {stem + ".pdf", ".pdf"},
      {"a" + stem + ".pdf", ".pdf"},  // the cut falls on the other byte of a letter
      {stem, ""},
      {"x." + stem, ""},  // an "extension" that long is cut like a name
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {  // the second one needs its " (1)" too
      const Result<fs::path> path = reserve_download_path(root_, c.name);
      ASSERT_TRUE(path) << path.error();
      const std::string got = path->filename().string();
      EXPECT_LE(got.size(), 255u);
      // Each letter of stem is two bytes, and a cut between them would leave a lone first byte,
      // which is not valid UTF-8. The leading "a" moves the letters from even to odd offsets, so
      // both positions of the cut are covered.
      EXPECT_TRUE(utf8::is_valid(got)) << got;
      EXPECT_TRUE(got.ends_with((round ? " (1)" : "") + c.ends_with)) << got;
      EXPECT_TRUE(fs::is_regular_file(*path));
    }
  }
}

// None of these errors means that the name is taken, so trying further numbers can't help: loop is
// a link to itself, file is not a directory and missing doesn't exist. The last case also shows
// that reserve_download_path doesn't create its folder, unlike download_destination.
TEST_F(Downloads, AFolderThatRefusesTheNameFailsAtOnce) {
  touch(root_ / "file");
  fs::create_symlink(root_ / "loop", root_ / "loop");
  const struct { fs::path folder; } cases[] = {{root_ / "loop"}, {root_ / "file"}, {root_ / "missing"}};
  for (const auto& c : cases) {
    const Result<fs::path> path = reserve_download_path(c.folder, "report.pdf");
    ASSERT_FALSE(path) << c.folder;
    EXPECT_NE(path.error().find(c.folder.string()), std::string::npos) << path.error();
  }
  // A download folder below a file can't be made: the download fails too.
  ScopedEnv xdg("XDG_DOWNLOAD_DIR", (root_ / "file" / "Downloads").string());
  // A configured folder that can't be made is an error; the suggested directory steps in only when
  // no folder is configured.
  EXPECT_FALSE(download_destination(root_ / "suggested" / "a.pdf"));
}

TEST_F(Downloads, AnUnfinishedDownloadGivesItsReservedNameBack) {
  const fs::path reserved = reserve_download_path(root_, "a.bin").value();
  release_download_path(reserved);
  EXPECT_FALSE(fs::exists(reserved));
  // Something the engine wrote, or put there instead, stays.
  const fs::path written = reserve_download_path(root_, "b.bin").value();
  touch(written);
  release_download_path(written);
  EXPECT_TRUE(fs::exists(written));
  fs::create_symlink(root_ / "nowhere", root_ / "c.bin");
  release_download_path(root_ / "c.bin");
  // is_symlink looks at the link itself; exists would follow it to the missing target and return
  // false although the link is still there.
  EXPECT_TRUE(fs::is_symlink(root_ / "c.bin"));
}

// One input is good for one download, for a limited time. The input at 4 s is 11 s old at 15 s and
// refused; the one at 20 s is 10 s old at 30 s and accepted. The grace thus includes 10 s and ends
// by 11 s.
TEST(DownloadGate, OneDownloadPerUserActionWithinTheGrace) {
  using namespace std::chrono_literals;
  const DownloadGate::Clock::time_point t0{};
  DownloadGate gate;
  EXPECT_FALSE(gate.may_start(t0)) << "a download without any input";
  gate.user_acted(t0);
  EXPECT_TRUE(gate.may_start(t0 + 2s));
  EXPECT_FALSE(gate.may_start(t0 + 3s)) << "a second download on the same input";
  gate.user_acted(t0 + 4s);
  EXPECT_FALSE(gate.may_start(t0 + 15s)) << "an input long ago";
  gate.user_acted(t0 + 20s);
  EXPECT_TRUE(gate.may_start(t0 + 30s));
  // Three quick presses let three downloads in, and no more.
  for (std::chrono::milliseconds t : {40000ms, 40150ms, 40300ms}) gate.user_acted(t0 + t);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(gate.may_start(t0 + 41s)) << i;
  EXPECT_FALSE(gate.may_start(t0 + 41s));
  // A held key does not bank downloads without end.
  for (int i = 0; i < 100; ++i) gate.user_acted(t0 + 50s);
  // Nothing is carried over, as the three presses around 40 s were spent at 41 s. Of the 100
  // inputs at 50 s just kKeptInputs remain, and the block above needs that constant to be at least
  // 3.
  int let_in = 0;
  while (gate.may_start(t0 + 51s)) ++let_in;
  EXPECT_EQ(let_in, static_cast<int>(DownloadGate::kKeptInputs));
}

}  // namespace
}  // namespace tessaron
