/*
 * Runs update checks against a local HTTP server and compares the states they post with expected
 * text. The fixture fills an UpdateEnvironment whose clock stands still and whose sleep returns at
 * once, so the six-hour loop finishes quickly; a hook in that sleep changes the server between
 * rounds. The server and the collected posts each have a lock, because one test runs the periodic
 * loop on a second thread. The busy flag ties the checks together: a caller takes it before
 * run_update_check, which releases it, whereas the thread functions are called without taking it
 * for them.
 */
#include "core/update/checks.h"

#include <openssl/evp.h>

#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "tests/support/digest.h"
#include "tests/support/http_fixture.h"
#include "tests/support/recording_logger.h"
#include "tests/support/test_env.h"

namespace tessaron {
namespace {

using test::HttpFixture;
using test::HttpReply;
using test::RecordedRequest;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using test::sha512_base64;

// One line per posted state, so a failing sequence reads as text.
std::string describe(const UpdateState& state) {
  // The last else takes every alternative not named before it, so a new state without an `error`
  // member stops the build here and needs a branch of its own. A download of 3.1.0 at its start,
  // with the window asked for, reads "downloading 3.1.0 0/300000 Faster start window".
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, update_state::Checking>) {
          return "checking";
        } else if constexpr (std::is_same_v<S, update_state::UpToDate>) {
          return "uptodate";
        } else if constexpr (std::is_same_v<S, update_state::Downloading>) {
          return "downloading " + s.version + " " + std::to_string(s.done) + "/" + std::to_string(s.total) + " " +
                 s.notes + (s.show_window ? " window" : "");
        } else if constexpr (std::is_same_v<S, update_state::Ready>) {
          return "ready " + s.version + " " + s.path.filename().string() + " " + s.notes +
                 (s.show_window ? " window" : "");
        } else if constexpr (std::is_same_v<S, update_state::Available>) {
          return "available " + s.version + " " + s.url + " " + s.notes;
        } else {
          return "failed " + s.error;
        }
      },
      state);
}

// Keeps each state twice, as text and as posted, at the same index of both vectors. The poster
// holds a plain `this`, so the object has to outlive the check that posts to it.
class Posts {
 public:
  UpdatePoster poster() {
    return [this](UpdateState s) {
      std::lock_guard lock(mutex_);
      // The text has to be made before the next line moves the state away.
      seen_.push_back(describe(s));
      states_.push_back(std::move(s));
    };
  }
  // Returns a copy, so the caller can read it without the lock while another thread goes on
  // posting.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<UpdateState> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<UpdateState> states_;
};

// The path below /download/ on the server. The stored file takes only the last part, and that name
// stays the same whatever version the manifest states.
const std::string kFile = "linux/Tessaron-3.1.0.AppImage";
const std::string kPayload(300000, 'p');

// Size and digest are computed from kPayload, so a file that arrives whole passes verification.
// The indentation carries the YAML nesting: file, size and sha512 belong to x64 below linux.
std::string manifest(const std::string& version) {
  return "version: " + version + "\nnotes: Faster start\nlinux:\n  x64:\n    file: " + kFile +
         "\n    size: " + std::to_string(kPayload.size()) + "\n    sha512: " + sha512_base64(kPayload) + "\n";
}

// Serves the manifest of `version` and the file, or `status` for the file.
class UpdateServer {
 public:
  UpdateServer() {
    server.set_handler([this](const RecordedRequest& r) {
      std::unique_lock lock(mutex_);
      if (r.target == "/download/latest-native.yml") {
        ++manifests_;
        // Holds one request only. Clearing hold_ lets later requests through; a second set_value
        // on the same promise would throw.
        if (hold_) {
          arrived_.set_value();
          hold_ = false;
          auto release = release_.get_future();
          // Without the unlock, the setters and counters would block until release(). The version
          // is read after locking again, so a held request answers with the version set last.
          lock.unlock();
          release.wait();
          lock.lock();
        }
        return HttpReply{.status = 200, .body = manifest(version_)};
      }
      if (r.target == "/download/" + kFile) {
        // Counts requests, not successes: a file request answered with 500 raises it too.
        ++files_;
        return HttpReply{.status = file_status_, .body = kPayload, .cut_after = file_cut_};
      }
      return HttpReply{.status = 404};
    });
  }
  void set_version(const std::string& v) {
    std::lock_guard lock(mutex_);
    version_ = v;
  }
  void set_file_status(int status) {
    std::lock_guard lock(mutex_);
    file_status_ = status;
  }
  // The file's answer ends after this many bytes of its body.
  void set_file_cut(std::optional<std::size_t> after) {
    std::lock_guard lock(mutex_);
    file_cut_ = after;
  }
  // The next manifest request waits for release(); the future is ready once
  // it has arrived.
  std::future<void> hold_next_manifest() {
    std::lock_guard lock(mutex_);
    hold_ = true;
    // A promise can be fulfilled once and gives out its future once, so each hold needs a fresh
    // pair. Call this before the request that is to be held.
    arrived_ = {};
    release_ = {};
    return arrived_.get_future();
  }
  // Takes no lock, since the promise synchronizes itself. Call it once per hold: a second
  // set_value throws std::future_error.
  void release() { release_.set_value(); }
  int manifests() const {
    std::lock_guard lock(mutex_);
    return manifests_;
  }
  int files() const {
    std::lock_guard lock(mutex_);
    return files_;
  }

  HttpFixture server;

 private:
  mutable std::mutex mutex_;
  // The checks answer "uptodate" to this version, so a test that wants an update sets another one
  // first.
  std::string version_ = "3.0.0";
  int file_status_ = 200;
  std::optional<std::size_t> file_cut_;
  int manifests_ = 0;
  int files_ = 0;
  bool hold_ = false;
  std::promise<void> arrived_;
  std::promise<void> release_;
};

class UpdateChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // A user's check runs only when its origin equals this one, so the test server has to be the
    // built-in origin.
    env_.builtin_origin = origin();
    env_.updates_dir = tmp_.path() / "cache" / "updates";
    env_.channel = "production";
    // Asks kind_ at each call, so a test can still change it after SetUp.
    env_.install_kind = [this] { return kind_; };
    // A clock that never moves: only the first and the last progress
    // report of a download are posted.
    env_.now = [] { return std::chrono::steady_clock::time_point{}; };
    env_.sleep = [this](std::chrono::seconds s) {
      // Recorded before the hook runs, so the hook sees 1 at the first sleep.
      sleeps_.push_back(s.count());
      if (on_sleep_) on_sleep_(sleeps_.size());
      // A loop that doesn't end by itself ends the test instead of hanging it.
      if (sleeps_.size() >= 10) busy_->mark_settled();
    };
  }

  std::string origin() const { return updates_.server.origin(); }
  std::string size() const { return std::to_string(kPayload.size()); }
  bool check(bool interactive, bool show_window) {
    // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and this
    // one returns bool.
    EXPECT_TRUE(busy_->try_take());
    return run_update_check(origin(), posts_.poster(), interactive, show_window, *busy_, env_);
  }

  TempDir tmp_;
  UpdateServer updates_;
  UpdateEnvironment env_;
  InstallKind kind_ = InstallKind::Installer;
  std::shared_ptr<UpdateBusyFlag> busy_ = std::make_shared<UpdateBusyFlag>();
  Posts posts_;
  // Has no lock: the tests that read it run the loop on their own thread and look after it has
  // returned.
  std::vector<std::int64_t> sleeps_;
  std::function<void(std::size_t)> on_sleep_;
};

// A check that isn't interactive keeps "checking", "uptodate" and an invalid version to itself,
// but posts a download once it begins, including its failure. A portable install gets only the
// address, and that counts as found; a failed download doesn't.
TEST_F(UpdateChecks, AOneOffCheckPostsWhatTheUserMaySee) {
  struct Case {
    const char* what;
    std::string version;
    InstallKind kind;
    int file_status;
    bool interactive;
    bool show_window;
    std::vector<std::string> posts;
    bool found;
  };
  // `this->` is needed because the new variable already hides the method inside its own
  // initializer.
  const std::string origin = this->origin();
  const std::vector<Case> cases = {
      {"user, nothing new", "3.0.0", InstallKind::Installer, 200, true, false, {"checking", "uptodate"}, false},
      {"periodic, nothing new", "3.0.0", InstallKind::Installer, 200, false, true, {}, false},
      {"user, no valid version",
       "3.1",
       InstallKind::Installer,
       200,
       true,
       false,
       {"checking", "failed The update information has no valid version"},
       false},
      {"periodic, no valid version", "3.1", InstallKind::Installer, 200, false, false, {}, false},
      {"installer",
       "3.1.0",
       InstallKind::Installer,
       200,
       false,
       true,
       {"downloading 3.1.0 0/" + size() + " Faster start window",
        "downloading 3.1.0 " + size() + "/" + size() + " Faster start window",
        "ready 3.1.0 Tessaron-3.1.0.AppImage Faster start window"},
       true},
      {"portable",
       "3.1.0",
       InstallKind::Portable,
       200,
       true,
       false,
       {"checking", "available 3.1.0 " + origin + "/download/" + kFile + " Faster start"},
       true},
      {"periodic, the download fails",
       "3.1.0",
       InstallKind::Installer,
       500,
       false,
       false,
       {"downloading 3.1.0 0/" + size() + " Faster start", "failed The download didn't start (HTTP 500)"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Posts posts;
    auto busy = std::make_shared<UpdateBusyFlag>();
    // Otherwise the file staged by the "installer" row would still be there for the last row,
    // which would post "ready" without a request instead of the HTTP 500.
    fs::remove_all(env_.updates_dir);
    updates_.set_version(c.version);
    updates_.set_file_status(c.file_status);
    kind_ = c.kind;
    ASSERT_TRUE(busy->try_take());
    EXPECT_EQ(run_update_check(origin, posts.poster(), c.interactive, c.show_window, *busy, env_), c.found);
    EXPECT_THAT(posts.seen(), ElementsAreArray(c.posts));
    EXPECT_FALSE(busy->is_set()) << "the check releases the flag";
    // Only a found update settles the flag. After a failed download it stays unsettled, which lets
    // the periodic loop try again.
    EXPECT_EQ(busy->settled(), c.found);
  }
}

TEST_F(UpdateChecks, ACutDownloadShowsTheSentenceAndLogsItsCause) {
  test::RecordingLogger* logger = test::recording_logger();
  ASSERT_NE(logger, nullptr);
  updates_.set_version("3.1.0");
  updates_.set_file_cut(kPayload.size() / 2);
  // Taken just before the check, so only lines logged from here on are counted.
  const std::size_t mark = logger->mark();
  EXPECT_FALSE(check(false, false));
  EXPECT_EQ(posts_.seen().back(), "failed The download was interrupted; it continues next time");
  const std::vector<std::string> lines = logger->since(mark, "tessaron_native");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(
                            "WARN tessaron_native update download: The download was interrupted; it continues next "
                            "time ("));
  // Longer than the same line with empty parentheses means that some cause stands between them,
  // whatever its wording.
  EXPECT_GT(lines[0].size(), std::string("WARN tessaron_native update download: The download was interrupted; it "
                                         "continues next time ()")
                                 .size());
}

TEST_F(UpdateChecks, AVerifiedFileAlreadyThereIsReadyWithoutAFetch) {
  updates_.set_version("3.1.0");
  ASSERT_TRUE(check(false, false));
  ASSERT_EQ(updates_.files(), 1);
  const auto ready = std::get<update_state::Ready>(posts_.states().back());
  // Compared inside EXPECT_TRUE, so a mismatch doesn't print 300000 bytes.
  EXPECT_TRUE(read_file(ready.path).value_or("") == kPayload);
  EXPECT_EQ(ready.path, env_.updates_dir / "Tessaron-3.1.0.AppImage");

  Posts again;
  // Taking the flag works although the first check settled it: settled and taken are separate
  // conditions.
  ASSERT_TRUE(busy_->try_take());
  ASSERT_TRUE(run_update_check(origin(), again.poster(), false, false, *busy_, env_));
  EXPECT_THAT(again.seen(), ElementsAre("downloading 3.1.0 0/" + size() + " Faster start",
                                        "ready 3.1.0 Tessaron-3.1.0.AppImage Faster start"));
  EXPECT_EQ(updates_.files(), 1);
}

TEST_F(UpdateChecks, ThePeriodicThreadRetriesEverySixHoursUntilItFindsAnUpdate) {
  // The first check never meets this status, because version 3.0.0 gives it no file to fetch.
  updates_.set_file_status(500);
  on_sleep_ = [this](std::size_t n) {
    if (n == 1) updates_.set_version("3.1.0");  // the next check fails its download
    if (n == 2) updates_.set_file_status(200);
  };
  update_thread(origin(), posts_.poster(), busy_, true, env_);
  // 21600 seconds are 6 * 3600. Three checks have two sleeps between them: the first finds
  // nothing, the second fails its download, the third stages the file and ends the loop without
  // another sleep.
  EXPECT_THAT(sleeps_, ElementsAre(21600, 21600));
  EXPECT_EQ(updates_.manifests(), 3);
  // Only the first check may open the window.
  EXPECT_THAT(posts_.seen(), ElementsAre("downloading 3.1.0 0/" + size() + " Faster start",
                                         "failed The download didn't start (HTTP 500)",
                                         "downloading 3.1.0 0/" + size() + " Faster start",
                                         "downloading 3.1.0 " + size() + "/" + size() + " Faster start",
                                         "ready 3.1.0 Tessaron-3.1.0.AppImage Faster start"));
  EXPECT_FALSE(busy_->is_set());
}

TEST_F(UpdateChecks, ThePeriodicThreadWaitsWhileAnotherCheckRuns) {
  ASSERT_TRUE(busy_->try_take());  // someone else's check
  on_sleep_ = [this](std::size_t n) {
    // The first two rounds find the flag taken and only sleep. Releasing it during the second
    // sleep lets the third round check, hence two sleeps but one manifest request.
    if (n == 2) (void)busy_->release();
  };
  kind_ = InstallKind::Portable;
  updates_.set_version("3.1.0");
  update_thread(origin(), posts_.poster(), busy_, true, env_);
  EXPECT_THAT(sleeps_, ElementsAre(21600, 21600));
  EXPECT_EQ(updates_.manifests(), 1);
  EXPECT_THAT(posts_.seen(), ElementsAre("available 3.1.0 " + origin() + "/download/" + kFile + " Faster start"));
}

TEST_F(UpdateChecks, ThePeriodicThreadStopsOnceAUsersCheckStagedTheUpdate) {
  on_sleep_ = [this](std::size_t n) {
    if (n != 1) return;
    updates_.set_version("3.1.0");
    // Runs inside the periodic loop's first sleep, on the same thread. It stages the update and
    // settles the flag, so the loop ends after that sleep: one manifest request from each check,
    // none from a second round.
    manual_update_thread(origin(), posts_.poster(), busy_, env_);
  };
  update_thread(origin(), posts_.poster(), busy_, false, env_);
  EXPECT_THAT(sleeps_, ElementsAre(21600));
  EXPECT_EQ(updates_.manifests(), 2);
  EXPECT_EQ(posts_.seen().front(), "checking");
  EXPECT_EQ(posts_.seen().back(), "ready 3.1.0 Tessaron-3.1.0.AppImage Faster start");
}

TEST_F(UpdateChecks, AUsersCheckDuringAPeriodicOneGetsThatChecksResult) {
  // The periodic check finds nothing, which it would keep to itself.
  auto arrived = updates_.hold_next_manifest();
  // The periodic check finds nothing and would go round again; settling the flag at its first
  // sleep lets the thread end, so that join() returns.
  on_sleep_ = [this](std::size_t) { busy_->mark_settled(); };
  std::thread periodic([this] { update_thread(origin(), posts_.poster(), busy_, false, env_); });
  // Once the request has arrived, the periodic check holds the flag. Without this wait the user's
  // check could take it first and run itself.
  arrived.wait();

  // Ends at once without a post of its own and without a second fetch.
  manual_update_thread(origin(), posts_.poster(), busy_, env_);
  EXPECT_THAT(posts_.seen(), IsEmpty());

  updates_.release();
  periodic.join();
  // "uptodate" without "checking": the periodic check posts its result because a user asked
  // meanwhile. The join before this makes sure that its posts are complete.
  EXPECT_THAT(posts_.seen(), ElementsAre("uptodate"));
  EXPECT_EQ(updates_.manifests(), 1);
  EXPECT_FALSE(busy_->is_set());

  // A later periodic check that finds nothing stays quiet again.
  Posts later;
  ASSERT_TRUE(busy_->try_take());
  EXPECT_FALSE(run_update_check(origin(), later.poster(), false, false, *busy_, env_));
  EXPECT_THAT(later.seen(), IsEmpty());
}

TEST_F(UpdateChecks, AUsersCheckRunsItselfOnTheBuiltInOriginOnly) {
  manual_update_thread(origin(), posts_.poster(), busy_, env_);
  EXPECT_THAT(posts_.seen(), ElementsAre("checking", "uptodate"));

  Posts foreign;
  // Another origin gets the sentence in place of "checking", and the test server's count stays at
  // the one request made above.
  manual_update_thread("https://staging.example.test", foreign.poster(), busy_, env_);
  EXPECT_THAT(foreign.seen(), ElementsAre("failed This development build doesn't check for updates."));
  EXPECT_EQ(updates_.manifests(), 1);
}

}  // namespace
}  // namespace tessaron
