#include "core/autostart.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

extern char** environ;

namespace tessaron {
namespace {

using test::EnvGuard;
using test::TempDir;

struct Ran {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a program found on PATH with `args` and waits for it.
Ran run(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Ran ran;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) ran.output.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (rc != 0) return {-1, "couldn't start " + args[0]};
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string read_all(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : "<unreadable>";
}

// `via_env`: the program is started through env, for paths that GLib
// can't look up itself.
std::string entry_for(const std::string& exec_argument, bool via_env = false) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tessaron\n"
         "Exec=" +
         std::string(via_env ? "env " : "") + "\"" + exec_argument +
         "\" --hidden\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (dir_.path() / "home").string());
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    env_.set("APPIMAGE", "/opt/Tessaron/Tessaron.AppImage");
    // As the AppImage runtime starts us: from inside its mounted image.
    env_.set("APPDIR", running_exe().parent_path().string());
  }

  static fs::path running_exe() { return fs::read_symlink("/proc/self/exe"); }

  fs::path entry() const { return dir_.path() / "config" / "autostart" / "tessaron-native.desktop"; }

  void expect_valid_entry() {
    const Ran v = run({"desktop-file-validate", entry().string()});
    EXPECT_EQ(v.status, 0) << v.output;
    EXPECT_EQ(v.output, "");
  }

  TempDir dir_;
  EnvGuard env_;
};

TEST_F(Autostart, OnWritesAValidEntryAndOffRemovesIt) {
  EXPECT_FALSE(autostart_enabled());
  ASSERT_TRUE(set_autostart(true).ok());
  EXPECT_EQ(read_all(entry()), entry_for("/opt/Tessaron/Tessaron.AppImage"));
  expect_valid_entry();
  EXPECT_TRUE(autostart_enabled());
  EXPECT_FALSE(fs::exists(entry().string() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(entry().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(set_autostart(true).ok());  // on twice: the same entry
  EXPECT_EQ(read_all(entry()), entry_for("/opt/Tessaron/Tessaron.AppImage"));

  ASSERT_TRUE(set_autostart(false).ok());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(autostart_enabled());
  EXPECT_TRUE(set_autostart(false).ok());  // off when already off
  EXPECT_FALSE(autostart_enabled());
}

TEST_F(Autostart, WithoutAnAppImageWeRunFromTheRunningExecutableIsRegistered) {
  // No AppImage, or one inherited from another program's terminal: we
  // don't run from inside its mounted image.
  const struct {
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;
  } cases[] = {
      {"", running_exe().parent_path().string()},
      {"/opt/Other/Other.AppImage", std::nullopt},
      {"/opt/Other/Other.AppImage", dir_.path().string()},
      {"/opt/Other/Other.AppImage", (dir_.path() / "missing").string()},
  };
  const std::string exe = running_exe().string();
  for (const auto& c : cases) {
    env_.set("APPIMAGE", c.appimage);
    env_.set("APPDIR", c.appdir);
    ASSERT_TRUE(set_autostart(true).ok());
    EXPECT_NE(read_all(entry()).find("Exec=\"" + exe + "\" --hidden\n"), std::string::npos) << read_all(entry());
  }
}

TEST_F(Autostart, EntryFolderFollowsXdgConfigHomeOnlyWhenAbsolute) {
  EXPECT_EQ(autostart_entry_path(), entry());
  env_.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(autostart_entry_path(), dir_.path() / "home" / ".config" / "autostart" / "tessaron-native.desktop");
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  ASSERT_TRUE(set_autostart(true).ok());
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "home" / ".config" / "autostart" / "tessaron-native.desktop"));
}

TEST_F(Autostart, AnEntrySwitchedOffByTheDesktopCountsAsOff) {
  const struct {
    std::string lines;
    bool enabled;
  } cases[] = {
      {"", true},
      {"Hidden=false\n", true},
      {"Hidden=true\n", false},
      {"Hidden = true\n", false},
      {"Hidden=true\r\n", false},
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"X-GNOME-Autostart-enabled=true\n", true},
      {"Hidden=true\nHidden=false\n", true},
      {"[Desktop Action x]\nHidden=true\n", true},
      {"# Hidden=true\n", true},
  };
  ASSERT_TRUE(create_private_dirs(entry().parent_path()).ok());
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(entry(), "[Desktop Entry]\nType=Application\nName=X\nExec=x\n" + c.lines).ok());
    EXPECT_EQ(autostart_enabled(), c.enabled) << c.lines;
  }
  fs::remove(entry());
  fs::create_directories(entry());  // a folder is no entry
  EXPECT_FALSE(autostart_enabled());
}

// Each path is written as the Exec rules quote it, validates, and a desktop
// session's own reader (GLib) starts exactly that program with "--hidden".
TEST_F(Autostart, ProgramPathsAreQuotedForTheDesktopReader) {
  const struct {
    std::string name;
    std::string quoted;
    bool via_env;
  } cases[] = {
      {"Tessaron App", "Tessaron App", false},
      {"say \"hi\"", "say \\\\\"hi\\\\\"", false},
      {"cost $HOME", "cost \\\\$HOME", false},
      {"run `id`", "run \\\\`id\\\\`", false},
      {"back\\slash", "back\\\\\\\\slash", false},
      // GLib looks the program up before it undoes "%%"; as an argument of
      // env the path is undone first.
      {"100% sure", "100%% sure", true},
      {"%u %%", "%%u %%%%", true},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", false},
      {"a'b;c&d|e*f?g#h~i(j)<k>=l", "a'b;c&d|e*f?g#h~i(j)<k>=l", false},
  };
  const fs::path out = dir_.path() / "args";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_.path() / c.name;
    fs::create_directories(folder);
    const fs::path program = folder / "tessaron";
    ASSERT_TRUE(write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out.string() + ".tmp' && mv '" +
                                        out.string() + ".tmp' '" + out.string() + "'\n")
                    .ok());
    fs::permissions(program, fs::perms::owner_all);
    env_.set("APPIMAGE", program.string());

    ASSERT_TRUE(set_autostart(true).ok());
    EXPECT_EQ(read_all(entry()), entry_for(dir_.path().string() + "/" + c.quoted + "/tessaron", c.via_env));
    expect_valid_entry();

    fs::remove(out);
    const Ran launched = run({"gio", "launch", entry().string()});
    ASSERT_EQ(launched.status, 0) << launched.output;
    // The launch returns before the program has run; wait for its record.
    for (int i = 0; i < 2000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_all(out), program.string() + "\n--hidden\n");
  }
}

TEST_F(Autostart, PathsAnEntryCantCarryAreRefused) {
  // env would take a path holding "=" for a variable, and GLib can't look
  // up one holding "%": with both, nothing could start it.
  for (const char* path : {"/opt/a\nb", "/opt/a\tb", "/opt/a\rb",
                           "/opt/a\x01"
                           "b",
                           "/opt/a\x7F"
                           "b",
                           "/opt/a\xFF"
                           "b",
                           "/opt/50%=half/tessaron"}) {
    env_.set("APPIMAGE", path);
    const Status s = set_autostart(true);
    ASSERT_FALSE(s.ok()) << path;
    EXPECT_EQ(s.error().rfind("the program path ", 0), 0u) << s.error();
    EXPECT_FALSE(fs::exists(entry()));
  }
}

TEST_F(Autostart, FailedWritesAndRemovalsAreReported) {
  // A file where the autostart folder belongs.
  fs::create_directories(dir_.path() / "config");
  ASSERT_TRUE(write_file(dir_.path() / "config" / "autostart", "").ok());
  Status s = set_autostart(true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("couldn't write the startup entry (", 0), 0u) << s.error();
  EXPECT_EQ(s.error().back(), ')');

  // A non-empty folder where the entry belongs: it can't be replaced or removed.
  fs::remove(dir_.path() / "config" / "autostart");
  fs::create_directories(entry() / "inside");
  s = set_autostart(true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("couldn't write the startup entry (", 0), 0u) << s.error();
  s = set_autostart(false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("couldn't remove the startup entry (", 0), 0u) << s.error();
  EXPECT_FALSE(autostart_enabled());
}

}  // namespace
}  // namespace tessaron
