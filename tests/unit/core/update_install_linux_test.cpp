/*
 * Checks how an update is put in place on Linux: whether this process may replace its own
 * AppImage, the replacement itself and the start of the new program. The tests use real files in a
 * temporary folder and steer detection through APPIMAGE and APPDIR, with the test binary's own
 * folder as the mounted image. install_update repeats the detection, so the fixture sets up a
 * state that counts as Installer before a test changes anything.
 */
#include "core/update/install.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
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

// Sorted because a directory iterator gives no fixed order and the callers compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The folder of this test binary plays the image that the AppImage runtime
// mounted: the process runs from inside it.
fs::path running_image_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Owner of the files and folders that must not count as ours. Giving a file away needs the right
// to chown, so the test that uses this fails for an ordinary user.
constexpr std::uint32_t kStranger = 54321;

TEST(UpdateInstallKind, OnlyTheAppImageThisProcessRunsFromAndMayReplaceInstallsItself) {
  TempDir tmp;
  const fs::path apps = tmp.path() / "apps";
  // The mode is set outright below because a umask of 0002 would leave the folder 0775, and group
  // write alone makes the answer Portable.
  fs::create_directory(apps);
  ::chmod(apps.c_str(), 0755);
  const fs::path image = apps / "Tessaron.AppImage";
  ASSERT_TRUE(write_file(image, "old").ok());
  fs::create_directory(apps / "folder.AppImage");
  // Points at the image that is accepted under its own name, so the refusal comes from the link
  // itself.
  fs::create_symlink(image, apps / "link.AppImage");
  ASSERT_TRUE(write_file(apps / "theirs.AppImage", "other").ok());
  ASSERT_EQ(::chown((apps / "theirs.AppImage").c_str(), kStranger, kStranger), 0);
  // Folders that others may write to.
  const auto folder_with = [&](const std::string& name, mode_t mode, std::uint32_t owner) {
    const fs::path dir = tmp.path() / name;
    fs::create_directory(dir);
    EXPECT_TRUE(write_file(dir / "Tessaron.AppImage", "old").ok());
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
    // A group of -1 leaves the group as it is; only the owner changes.
    EXPECT_EQ(::chown(dir.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return (dir / "Tessaron.AppImage").string();
  };
  const std::string open_to_all = folder_with("shared", 0777, ::geteuid());
  const std::string group_writable = folder_with("group", 0775, ::geteuid());
  const std::string sticky_ours = folder_with("sticky-ours", 01777, ::geteuid());
  const std::string sticky_theirs = folder_with("sticky-theirs", 01777, kStranger);

  const std::string here = running_image_dir().string();
  struct Case {
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;
    InstallKind want;
  };
  // Dropping the last character of here gives a string prefix of the real folder's path that is
  // not that folder, so comparing prefixes as text would accept it. A trailing slash makes no
  // difference.
  const Case cases[] = {
      {std::nullopt, std::nullopt, InstallKind::Portable},
      {"", here, InstallKind::Portable},
      {image.string(), here, InstallKind::Installer},
      {image.string(), here + "/", InstallKind::Installer},
      // Not running from a mounted image, or from another one.
      {image.string(), std::nullopt, InstallKind::Portable},
      {image.string(), apps.string(), InstallKind::Portable},
      {image.string(), here.substr(0, here.size() - 1), InstallKind::Portable},
      {image.string(), (tmp.path() / "gone").string(), InstallKind::Portable},
      // Not a regular file of ours.
      {(apps / "folder.AppImage").string(), here, InstallKind::Portable},
      {(apps / "missing.AppImage").string(), here, InstallKind::Portable},
      {(apps / "link.AppImage").string(), here, InstallKind::Portable},
      {(apps / "theirs.AppImage").string(), here, InstallKind::Portable},
      {"Tessaron.AppImage", here, InstallKind::Portable},
      // Folders where someone else could swap the file.
      {open_to_all, here, InstallKind::Portable},
      {group_writable, here, InstallKind::Portable},
      {sticky_theirs, here, InstallKind::Portable},
      {sticky_ours, here, InstallKind::Installer},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.set("APPIMAGE", c.appimage);
    env.set("APPDIR", c.appdir);
    EXPECT_EQ(detect_install_kind(), c.want)
        << c.appimage.value_or("(unset)") << " in " << c.appdir.value_or("(unset)");
  }
}

TEST(UpdateInstallKind, TheRenameMustBeAllowedWhereNoOneElseCanSwapTheFile) {
  constexpr std::uint32_t me = 1000, other = 1001;
  struct Case {
    EntryFacts folder;
    EntryFacts file;
    std::uint32_t user;
    bool want;
  };
  // A write bit for either group or others is enough to refuse: 0770 has only the first, 0757 only
  // the second. The sticky bit lifts that when the folder is ours, since then only the file's
  // owner, the folder's owner and root may rename an entry. With another owner, 01777 stays
  // refused.
  const Case cases[] = {
      {{me, S_IFDIR | 0755}, {me, S_IFREG | 0755}, me, true},
      {{other, S_IFDIR | 0755}, {me, S_IFREG | 0755}, me, true},
      {{me, S_IFDIR | 0777}, {me, S_IFREG | 0755}, me, false},
      {{me, S_IFDIR | 0770}, {me, S_IFREG | 0755}, me, false},
      {{me, S_IFDIR | 0757}, {me, S_IFREG | 0755}, me, false},
      {{me, S_IFDIR | 01777}, {me, S_IFREG | 0755}, me, true},
      {{other, S_IFDIR | 01777}, {me, S_IFREG | 0755}, me, false},
      // Sticky and not ours: only the file's owner (or root) may rename it.
      {{other, S_IFDIR | 01755}, {other, S_IFREG | 0755}, me, false},
      {{other, S_IFDIR | 01755}, {me, S_IFREG | 0755}, me, true},
      {{other, S_IFDIR | 01755}, {other, S_IFREG | 0755}, 0, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(may_replace_in_folder(c.folder, c.file, c.user), c.want)
        << std::oct << c.folder.mode << " of " << std::dec << c.folder.uid << ", file of " << c.file.uid << ", user "
        << c.user;
}

// Prepares an old AppImage, a staged new one in a separate folder and an environment in which the
// kind is detected as Installer, so a refusal comes from what the test itself changes.
class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tmp_.path() / "apps");
    fs::create_directory(tmp_.path() / "updates");
    appimage_ = tmp_.path() / "apps" / "Tessaron.AppImage";
    staged_ = tmp_.path() / "updates" / "Tessaron-3.1.0.AppImage";
    ASSERT_TRUE(write_file(appimage_, "old program").ok());
    ASSERT_TRUE(write_file(staged_, "new program").ok());
    ::chmod((tmp_.path() / "apps").c_str(), 0755);
    env_.set("APPIMAGE", appimage_.string());
    env_.set("APPDIR", running_image_dir().string());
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
  // The mask 07777 takes in setuid, setgid and sticky, so those must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nothing is left beside it, and the staged file stays.
  EXPECT_THAT(names_in(tmp_.path() / "apps"), ElementsAre("Tessaron.AppImage"));
  EXPECT_EQ(read_file(staged_).value_or(""), "new program");
}

TEST_F(UpdateInstall, APlantedLinkBesideTheAppImageIsNeverFollowed) {
  // Where an earlier build put its temporary file, pointing at a file that
  // is not ours to touch.
  const fs::path victim = tmp_.path() / "victim";
  ASSERT_TRUE(write_file(victim, "someone's data").ok());
  ::chmod(victim.c_str(), 0600);
  fs::create_symlink(victim, tmp_.path() / "apps" / ".Tessaron.AppImage.update");

  auto installed = install_update(InstallKind::Installer, staged_);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(read_file(appimage_).value_or(""), "new program");
  EXPECT_EQ(read_file(victim).value_or(""), "someone's data");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  // Mode is checked as well as content: a chmod to 0755 that followed the link would show here
  // even if no byte had been written.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(names_in(tmp_.path() / "apps"), ElementsAre(".Tessaron.AppImage.update", "Tessaron.AppImage"));
}

TEST_F(UpdateInstall, TheKindIsCheckedAgainAtInstallTime) {
  // Run from elsewhere, or the folder opened to others since the download.
  for (const bool open_folder : {false, true}) {
    // Each pass breaks one condition: the first names a folder this process does not run from, the
    // second makes the AppImage's folder 0777. The caller still passes Installer, so the refusal
    // comes from the fresh detection.
    EnvGuard env;
    if (open_folder) ::chmod((tmp_.path() / "apps").c_str(), 0777);
    else env.set("APPDIR", (tmp_.path() / "apps").string());
    auto installed = install_update(InstallKind::Installer, staged_);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "This copy of Tessaron is updated by downloading the new version");
    EXPECT_EQ(read_file(appimage_).value_or(""), "old program");
    ::chmod((tmp_.path() / "apps").c_str(), 0755);
  }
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
  // On Linux a folder can be opened for reading and only the read fails, with EISDIR, whereas a
  // missing file already fails at the open.
  auto folder = install_update(InstallKind::Installer, staged_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory");

  EXPECT_EQ(read_file(appimage_).value_or(""), "old program");
  // No partial copy may remain beside the AppImage after any of the three failures.
  EXPECT_THAT(names_in(tmp_.path() / "apps"), ElementsAre("Tessaron.AppImage"));
}

TEST(UpdateRestart, StartsTheProgramWithTheRestartMark) {
  TempDir tmp;
  const fs::path out = tmp.path() / "seen";
  const fs::path program = tmp.path() / "program";
  // The script writes under a second name and then renames, so the loop below can't see a
  // half-written file. It records the mark and its argument count.
  ASSERT_TRUE(write_file(program,
                         "#!/bin/sh\nprintf '%s|%s' \"$TESSARON_RESTARTED\" \"$#\" > \"$SEEN.tmp\"\n"
                         "mv \"$SEEN.tmp\" \"$SEEN\"\n")
                  .ok());
  ::chmod(program.c_str(), 0755);
  EnvGuard env;
  env.set("SEEN", out.string());
  // Set to another value first, so the expected 1 shows that an inherited mark is overwritten.
  env.set("TESSARON_RESTARTED", "old");
  ASSERT_TRUE(start_updated_program(program).ok());
  // Not waited for by the program; the test waits for its mark.
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait is up to 1000 times 10 ms, about ten seconds, before "(no run)" is reported. "1|0" is
  // the mark followed by a count of no arguments.
  EXPECT_EQ(read_file(out).value_or("(no run)"), "1|0");

  auto missing = start_updated_program(tmp.path() / "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace tessaron
