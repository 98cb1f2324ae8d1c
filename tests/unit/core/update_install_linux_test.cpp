/*
 * Checks how an update is put in place on Linux, from telling whether this copy can replace itself
 * to starting the new program. The install tests share a fixture that keeps the installed program
 * and the staged download in separate folders and names the installed one in APPIMAGE, because
 * install_update is given only the kind and the staged path. The restart test runs a real shell
 * script and judges it by the file it leaves.
 */
#include "core/update/install.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs.h"
#include "tests/support/test_env.h"

namespace tessaron {
namespace {

using test::EnvGuard;
using test::TempDir;
using ::testing::ElementsAre;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before ElementsAre compares
  // them in order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UpdateInstallKind, AnAppImageInstallsItselfEverythingElseIsPortable) {
  TempDir tmp;
  ASSERT_TRUE(write_file(tmp.path() / "Tessaron.AppImage", "old").ok());
  fs::create_directory(tmp.path() / "folder.AppImage");
  struct Case {
    std::optional<std::string> appimage;
    InstallKind want;
  };
  // A set variable is not enough, since it must name an existing file. An empty value, a folder
  // with a fitting name and a missing path all count as portable.
  const Case cases[] = {
      {std::nullopt, InstallKind::Portable},
      {"", InstallKind::Portable},
      {(tmp.path() / "Tessaron.AppImage").string(), InstallKind::Installer},
      {(tmp.path() / "folder.AppImage").string(), InstallKind::Portable},
      {(tmp.path() / "missing.AppImage").string(), InstallKind::Portable},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.set("APPIMAGE", c.appimage);
    EXPECT_EQ(detect_install_kind(), c.want) << c.appimage.value_or("(unset)");
  }
}

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tmp_.path() / "apps");
    fs::create_directory(tmp_.path() / "updates");
    appimage_ = tmp_.path() / "apps" / "Tessaron.AppImage";
    staged_ = tmp_.path() / "updates" / "Tessaron-3.1.0.AppImage";
    ASSERT_TRUE(write_file(appimage_, "old program").ok());
    ASSERT_TRUE(write_file(staged_, "new program").ok());
    env_.set("APPIMAGE", appimage_.string());
  }

  TempDir tmp_;
  EnvGuard env_;
  fs::path appimage_;
  fs::path staged_;
};

TEST_F(UpdateInstall, ReplacesTheAppImageWithAnExecutableCopy) {
  auto installed = install_update(InstallKind::Installer, staged_);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(*installed, std::optional<fs::path>(appimage_));
  EXPECT_EQ(read_file(appimage_).value_or(""), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(appimage_.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nothing is left beside it, and the staged file stays.
  EXPECT_THAT(names_in(tmp_.path() / "apps"), ElementsAre("Tessaron.AppImage"));
  EXPECT_EQ(read_file(staged_).value_or(""), "new program");
}

TEST_F(UpdateInstall, FailuresLeaveTheOldProgramWhole) {
  auto portable = install_update(InstallKind::Portable, staged_);
  ASSERT_FALSE(portable.ok());
  EXPECT_EQ(portable.error(), "This copy of Tessaron is updated by downloading the new version");

  fs::remove(staged_);
  auto missing = install_update(InstallKind::Installer, staged_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");

  // A staged path that is a folder fails while copying.
  fs::create_directory(staged_);
  auto folder = install_update(InstallKind::Installer, staged_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory");

  // Checked once after all three failures, so none of them may have touched the old program or
  // left a partial copy beside it.
  EXPECT_EQ(read_file(appimage_).value_or(""), "old program");
  EXPECT_THAT(names_in(tmp_.path() / "apps"), ElementsAre("Tessaron.AppImage"));
}

TEST(UpdateRestart, StartsTheProgramWithTheRestartMark) {
  TempDir tmp;
  const fs::path out = tmp.path() / "seen";
  const fs::path program = tmp.path() / "program";
  // The script writes to a second name and then renames it, so the loop below, which waits for the
  // file to exist, can't read it half written.
  ASSERT_TRUE(write_file(program, "#!/bin/sh\nprintf '%s|%s' \"$TESSARON_RESTARTED\" \"$#\" > \"$SEEN.tmp\"\n"
                                  "mv \"$SEEN.tmp\" \"$SEEN\"\n")
                  .ok());
  ::chmod(program.c_str(), 0755);
  EnvGuard env;
  env.set("SEEN", out.string());
  // Set beforehand, so the test passes only if the start replaces an inherited value.
  env.set("TESSARON_RESTARTED", "old");
  ASSERT_TRUE(start_updated_program(program).ok());
  // Not waited for by the program; the test waits for its mark.
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The mark is 1 and the argument count is 0. After about ten seconds (1000 waits of 10 ms) the
  // wait ends and the fallback text shows in the failure.
  EXPECT_EQ(read_file(out).value_or("(no run)"), "1|0");

  auto missing = start_updated_program(tmp.path() / "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace tessaron
