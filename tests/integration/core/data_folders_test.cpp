// The data folders are trusted only when they are the user's own, and the
// files made in them never write through a link planted there.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crash.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/log_file.h"
#include "core/reports.h"
#include "core/settings.h"
#include "core/startup.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace tessaron {
namespace {

using ::testing::HasSubstr;

// No account has it: the folder is plainly someone else's.
constexpr uid_t kOtherUid = 54321;

// Volatile, so the compiler has to read the pointer and can't drop the store through null.
int* volatile g_nowhere = nullptr;
__attribute__((noinline, no_sanitize("undefined"))) void crash() { *g_nowhere = 1; }

void make_dir(const fs::path& dir, mode_t mode) {
  fs::create_directories(dir);
  // The umask cuts the mode that mkdir uses but not chmod's: under umask 022 a plain mkdir with
  // 0777 would leave 0755. Only the last folder gets `mode`; parents made on the way keep what the
  // umask gives, so for "cache/updates" at 0770 it is the inner folder that gets refused.
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
}

class DataFolders : public ::testing::Test {
 protected:
  // Points the calls that take no path, such as load_settings() and config_dir(), at the same
  // folders that config() and cache() return.
  void SetUp() override {
    env_.set("TESSARON_CONFIG_DIR", config().string());
    env_.set("TESSARON_CACHE_DIR", cache().string());
  }
  fs::path config() const { return tmp_.path() / "config"; }
  fs::path cache() const { return tmp_.path() / "cache"; }

  test::TempDir tmp_;
  test::EnvGuard env_;
};

// Which folder is refused and why; root is held to the same rule, so these
// run as the same cases under CI's root.
TEST_F(DataFolders, AFolderOfAnotherUserOrOpenToOthersIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& config, const fs::path& cache)> arrange;
    std::string refused;  // the folder named, relative to the temp folder; "" when accepted
    std::string why;
  };
  const Case cases[] = {
      {"none made yet", [](const fs::path&, const fs::path&) {}, "", ""},
      {"own, private",
       [](const fs::path& c, const fs::path& k) {
         make_dir(c / "webview", 0700);
         make_dir(k / "error-reports", 0700);
       },
       "", ""},
      {"own, readable by others", [](const fs::path& c, const fs::path&) { make_dir(c, 0755); }, "", ""},
      {"own, through a link",
       [](const fs::path& c, const fs::path&) {
         // The folder behind the link is the user's own and private, so the link alone must not
         // lead to a refusal.
         make_dir(c.parent_path() / "elsewhere", 0700);
         fs::create_directory_symlink(c.parent_path() / "elsewhere", c);
       },
       "", ""},
      {"0777 config", [](const fs::path& c, const fs::path&) { make_dir(c, 0777); }, "config",
       "other users can write to it"},
      {"sticky 1777 cache", [](const fs::path&, const fs::path& k) { make_dir(k, 01777); }, "cache",
       "other users can write to it"},
      {"group-writable updates", [](const fs::path&, const fs::path& k) { make_dir(k / "updates", 0770); },
       "cache/updates", "other users can write to it"},
      {"0777 web view folder", [](const fs::path& c, const fs::path&) { make_dir(c / "webview", 0777); },
       "config/webview", "other users can write to it"},
      {"cache of another uid",
       [](const fs::path&, const fs::path& k) {
         make_dir(k, 0700);
         // Giving a folder to another uid needs root, which is why the test is skipped without it.
         ASSERT_EQ(::chown(k.c_str(), kOtherUid, kOtherUid), 0);
       },
       "cache", "it belongs to another user (uid 54321)"},
      {"error reports of another uid",
       [](const fs::path&, const fs::path& k) {
         make_dir(k / "error-reports", 0700);
         ASSERT_EQ(::chown((k / "error-reports").c_str(), kOtherUid, kOtherUid), 0);
       },
       "cache/error-reports", "it belongs to another user (uid 54321)"},
      {"a link to a folder of another uid",
       [](const fs::path& c, const fs::path&) {
         // The link itself still belongs to the user running the test; the owner that counts is
         // that of the folder it leads to.
         const fs::path theirs = c.parent_path() / "theirs";
         make_dir(theirs, 0700);
         ASSERT_EQ(::chown(theirs.c_str(), kOtherUid, kOtherUid), 0);
         fs::create_directory_symlink(theirs, c);
       },
       "config", "it belongs to another user (uid 54321)"},
      {"a file where the config folder goes", [](const fs::path& c, const fs::path&) { (void)write_file(c, "x"); },
       "config", "it is not a folder"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers of one case would decide the next. remove_all on a link removes just the link, so
    // the two link targets need lines of their own.
    fs::remove_all(config());
    fs::remove_all(cache());
    fs::remove_all(tmp_.path() / "elsewhere");
    fs::remove_all(tmp_.path() / "theirs");
    c.arrange(config(), cache());
    const Status checked = check_data_dirs(config(), cache());
    // An empty `refused` means that both folders must be accepted, and the case ends here, before
    // the checks on the error text.
    if (c.refused.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked.ok());
    // The whole sentence is compared. For the 01777 cache it ends in "/cache: other users can
    // write to it": the sticky bit, which only limits who may delete or rename entries, does not
    // make the folder acceptable.
    EXPECT_EQ(checked.error(), "Tessaron won't use the folder " + (tmp_.path() / c.refused).string() + ": " + c.why);
  }
}

// Each file the program makes in its folders, with a link planted at its
// name that points at a file of the user's: the file must stay as it was.
TEST_F(DataFolders, FilesAreNeverWrittenThroughAPlantedLink) {
  struct Case {
    const char* name;
    fs::path link;  // where the link is planted
    std::function<void()> act;
    std::function<void()> check;  // what the program must still have done
  };
  const Case cases[] = {
      {"the log", cache() / "tessaron.log",
       [this] {
         // The logger lives only inside this lambda, so it is gone before the linked file is read
         // back.
         auto logger = make_file_logger(cache(), nullptr, false);
         logger->log(log::Record{log::Level::Info, "tessaron_native", "a line", nullptr, 0});
       },
       [] {}},
      {"settings' temporary file", config() / "settings.tmp",
       [] {
         Settings s = load_settings();
         s.zoom = 2.0;
         save_settings(s);
       },
       [] {
         EXPECT_DOUBLE_EQ(load_settings().zoom, 2.0);
         // symlink_status looks at the name itself, where status would follow the link to its
         // target. not_found therefore means that neither the planted link nor a temporary file is
         // left after the save.
         EXPECT_EQ(fs::symlink_status(config_dir() / "settings.tmp").type(), fs::file_type::not_found);
       }},
      {"the running marker's temporary file", cache() / "error-reports" / "running.tmp",
       [this] {
         auto reporter = new_error_reporter(cache(), "http://127.0.0.1:9", "3.0.0");
         check_previous_run(*reporter, cache() / "tessaron.log");
       },
       [this] {
         // The marker must have reached its final name even though a link stood at its temporary
         // one.
         const auto marker = read_file(cache() / "error-reports" / "running");
         ASSERT_TRUE(marker) << marker.error();
         EXPECT_THAT(*marker, HasSubstr("pid="));
       }},
      {"the crash file", cache() / "error-reports" / "last-crash.txt",
       [this] {
         // The fault ends the process it happens in, so this case alone needs a child. The link is
         // planted before the child starts, so the filter meets it on installing.
         const int status = test::run_in_child([this] {
           install_crash_filter(cache() / "error-reports" / "last-crash.txt");
           crash();
         });
         EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
       },
       [] {}},
  };
  // Lies outside both data folders, so emptying them between cases leaves it alone; it is written
  // anew for each case, so damage from one can't show up in another.
  const fs::path victim = tmp_.path() / "victim.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config());
    fs::remove_all(cache());
    // The parent folder has to exist before a link can be put in it, and for the reports folder
    // that makes the cache folder too.
    ASSERT_TRUE(create_private_dirs(c.link.parent_path()).ok());
    ASSERT_TRUE(write_file(victim, "the user's own file\n").ok());
    fs::create_symlink(victim, c.link);
    c.act();
    const auto after = read_file(victim);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, "the user's own file\n");
    // Runs after the comparison and proves that the program still did its work: leaving the file
    // alone by doing nothing would not be enough.
    c.check();
  }
}

}  // namespace
}  // namespace tessaron
