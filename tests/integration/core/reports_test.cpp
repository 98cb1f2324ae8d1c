/*
 * Exercises the queue of error reports on a real folder and a local HTTP server. A write puts one
 * JSON file into the reporter's folder, and an upload pass posts the pending files in name order,
 * where the answer's status decides whether a file is deleted or kept. File names start with a
 * zero-padded time, so sorting by name is sorting by age, and the cap on stored files and the
 * upload order both rest on that. The last test drives the same pass through the delayed
 * background thread instead of calling it directly.
 */
#include "core/reports.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/http_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/wait.h"

namespace tessaron {
namespace {

using test::HttpFixture;
using test::HttpReply;

// Gives a placeholder instead of failing, so an unreadable file shows up as a plain mismatch in
// the comparison that uses it.
std::string read_all(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : "<unreadable>";
}

// Sorted because directory iteration has no defined order. A folder that can't be opened gives an
// empty list, since the error code is dropped.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Time, pid and sequence in the layout of real reports: old_name(11) is
// "000000000001011-1-0011.json". The padding makes name order follow i, and the tiny time sorts
// before anything written now.
std::string old_name(int i) { return fmt::format("{:015}-1-{:04}.json", 1000 + i, i); }

// The short timeouts bound the cases where the server never answers; the silent reply below would
// otherwise hold up the whole test.
std::shared_ptr<ErrorReporter> reporter_for(const fs::path& cache, const std::string& origin) {
  auto r = new_error_reporter(cache, origin, "3.0.0");
  r->connect_timeout = std::chrono::milliseconds(2000);
  r->read_timeout = std::chrono::milliseconds(1000);
  return r;
}

TEST(ReportFiles, WriteMakesOneCompactFileNamedByTimePidAndSequence) {
  test::TempDir cache;
  auto r = reporter_for(cache.path(), "http://127.0.0.1:9");
  const auto first = write_report(*r, "error", "it broke for bob@example.com", "Logged by t (?:0)");
  const auto second = write_report(*r, "warning", "again", "d");
  ASSERT_TRUE(first && second);

  // "<time, 15 digits>-<pid>-<sequence, 4 digits>.json"
  auto parts = [](const std::string& name) {
    // The time holds no dash, so the first "-pid-" must sit right after its 15 digits.
    const std::string pid = "-" + std::to_string(::getpid()) + "-";
    const auto at = name.find(pid);
    EXPECT_EQ(at, 15u) << name;
    EXPECT_TRUE(name.ends_with(".json")) << name;
    // What remains after the time, the "-pid-" part and the five characters of ".json". With pid
    // 4321 a name has 30 characters, and 30 - 15 - 6 - 5 leaves the 4 of the sequence.
    const std::string time = name.substr(0, at), seq = name.substr(at + pid.size(), name.size() - at - pid.size() - 5);
    EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(seq.size(), 4u) << name;
    EXPECT_EQ(seq.find_first_not_of("0123456789"), std::string::npos) << name;
    return std::make_pair(time, std::stoull(seq));
  };
  const std::string an = first->filename().string(), bn = second->filename().string();
  const auto a = parts(an), b = parts(bn);
  EXPECT_EQ(b.second, a.second + 1);
  // Two quick writes may share a time, so only "not later" holds here. The sequence then breaks
  // the tie and keeps the names in writing order.
  EXPECT_LE(a.first, b.first);
  EXPECT_EQ(names_in(r->dir), (std::vector<std::string>{an, bn}));  // no temporary file left

  const std::string text = read_all(*first);
  auto j = json_parse_strict(text);
  ASSERT_TRUE(j.ok()) << j.error();
  // The time of the report can't be predicted, so it is copied from the file. Everything else must
  // match byte for byte, which also proves the compact form with nothing after it.
  Json expected = build_report_json("error", "it broke for bob@example.com", "Logged by t (?:0)", "3.0.0");
  expected["occurred_at"] = (*j)["occurred_at"];
  EXPECT_EQ(text, json_compact(expected));
  EXPECT_EQ((*j)["message"], "it broke for [email]");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write a report.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReportFiles, CapKeepsTheFiftyNewestAndCountsOnlyJsonFiles) {
  test::TempDir cache;
  auto r = reporter_for(cache.path(), "http://127.0.0.1:9");
  ASSERT_TRUE(create_private_dirs(r->dir).ok());
  // Written newest first, so creation order runs against name order and the listing below can only
  // be right if it goes by name.
  for (int i = 59; i >= 0; --i) ASSERT_TRUE(write_file(r->dir / old_name(i), "{}").ok());
  // Near misses of the suffix: wrong case, no stem before it, or more text after it. They must
  // neither be listed nor count towards the cap, and trimming must not delete them. The same goes
  // for the folder.
  for (const char* other : {"report.JSON", ".json", "notes.json.tmp", "x.jsonl"})
    ASSERT_TRUE(write_file(r->dir / other, "{}").ok());
  fs::create_directory(r->dir / "folder.json");

  auto pending = pending_reports(*r);
  // Listing doesn't trim: all 60 are still there. The cap is applied by the next write.
  ASSERT_EQ(pending.size(), 60u);
  EXPECT_EQ(pending.front().filename(), old_name(0));
  EXPECT_EQ(pending.back().filename(), old_name(59));

  const auto made = write_report(*r, "error", "one more", "");
  ASSERT_TRUE(made);
  pending = pending_reports(*r);
  // 60 old files plus the new one make 61, so 11 must go: numbers 0 to 10. Number 11 is then the
  // oldest.
  ASSERT_EQ(pending.size(), 50u);
  EXPECT_EQ(pending.front().filename(), old_name(11));  // the 11 oldest are gone
  EXPECT_EQ(pending.back(), *made);
  for (const char* other : {"report.JSON", ".json", "notes.json.tmp", "x.jsonl", "folder.json"})
    EXPECT_TRUE(fs::exists(r->dir / other)) << other;
}

TEST(ReportFiles, WriteFailsWhenTheFolderIsAFile) {
  test::TempDir cache;
  auto r = reporter_for(cache.path(), "http://127.0.0.1:9");
  // A regular file takes the folder's place, so the folder can't be created. The write gives an
  // empty result and the listing an empty list; neither throws.
  ASSERT_TRUE(write_file(r->dir, "not a folder").ok());
  EXPECT_FALSE(write_report(*r, "error", "m", "d").has_value());
  EXPECT_TRUE(pending_reports(*r).empty());
}

// Three reports, then one pass against scripted answers.
TEST(ReportUpload, StatusDecidesWhatIsDeletedCountedAndKept) {
  // One row is one pass over three files. Fewer than three requests means that an answer ended the
  // pass early and the files after it were not tried.
  struct Case {
    const char* name;
    std::vector<HttpReply> replies;
    std::size_t delivered;
    std::vector<int> kept;  // which of the three files stay
    std::size_t requests;
  };
  auto status = [](int s) { return HttpReply{.status = s, .body = "ignored"}; };
  auto moved = HttpReply{.status = 302, .headers = {{"Location", "/elsewhere"}}};
  // A 2xx deletes and counts, a 4xx other than 429 deletes without counting, and the rest keep the
  // file and end the pass. In "cut answer" the second 201 counts although its body never arrives
  // in full, as the status alone decides; the third request finds no scripted reply, gets the
  // fallback 599 and keeps file 2.
  const std::vector<Case> cases = {
      {"all created", {status(201), status(201), status(201)}, 3, {}, 3},
      {"any 2xx", {status(200), status(204), status(299)}, 3, {}, 3},
      {"redirect keeps and ends the pass", {moved}, 0, {0, 1, 2}, 1},
      {"a later 3xx", {status(201), status(304)}, 1, {1, 2}, 2},
      {"client errors delete uncounted", {status(400), status(428), status(201)}, 1, {}, 3},
      {"not found", {status(404), status(404), status(404)}, 0, {}, 3},
      {"too many requests", {status(429)}, 0, {0, 1, 2}, 1},
      {"server error after one", {status(201), status(503)}, 1, {1, 2}, 2},
      {"no answer", {HttpReply{.silent = true}}, 0, {0, 1, 2}, 1},
      {"cut answer", {status(201), HttpReply{.status = 201, .body = "0123456789", .cut_after = 0}}, 2, {2}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir cache;
    HttpFixture server;
    for (const auto& reply : c.replies) server.push_reply(reply);
    // Answers requests beyond the scripted replies, so a pass that goes on too long shows up in
    // the request count.
    server.set_handler([](const test::RecordedRequest&) { return HttpReply{.status = 599}; });
    // The origin ends in a slash here, yet the target checked below must have just one in front of
    // "api".
    auto r = reporter_for(cache.path(), server.origin() + "/");
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) files.push_back(*write_report(*r, "error", fmt::format("failure {}", i), "d"));
    // Read before the upload, because delivered files are gone afterwards.
    std::vector<std::string> bodies;
    for (const auto& f : files) bodies.push_back(read_all(f));

    EXPECT_EQ(upload_pending_reports(*r), c.delivered);
    std::vector<int> kept;
    for (int i = 0; i < 3; ++i) {
      if (fs::exists(files[i])) kept.push_back(i);
    }
    EXPECT_EQ(kept, c.kept);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, "POST");
      EXPECT_EQ(requests[i].target, "/api/v9/app-errors");
      EXPECT_EQ(requests[i].header("User-Agent"), "TessaronDesktop/3.0.0");
      EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
      // Request i carries file i unchanged, which also shows that the oldest is sent first.
      EXPECT_EQ(requests[i].body, bodies[i]);
    }
  }
}

// Both origins fail before any HTTP request gets through: nothing listens on the first, and the
// client gives up on the TLS server while connecting. Such a failure must keep the files and end
// the pass.
TEST(ReportUpload, NoConnectionOrAnUntrustedServerStopsAtTheFirstFile) {
  test::TempDir cache;
  HttpFixture tls(HttpFixture::Transport::Tls);
  for (const std::string& origin : {"http://127.0.0.1:" + std::to_string(test::unused_local_port()), tls.origin()}) {
    SCOPED_TRACE(origin);
    auto r = reporter_for(cache.path(), origin);
    // Only the first round writes reports. The second works on the same two, which the first had
    // to keep.
    if (pending_reports(*r).empty()) {
      ASSERT_TRUE(write_report(*r, "error", "a", "d"));
      ASSERT_TRUE(write_report(*r, "error", "b", "d"));
    }
    EXPECT_EQ(upload_pending_reports(*r), 0u);
    EXPECT_EQ(pending_reports(*r).size(), 2u);
  }
  EXPECT_TRUE(tls.requests().empty());
  // Two files were pending, so a single connection shows that the second was not tried.
  EXPECT_EQ(tls.connections(), 1u);
}

TEST(ReportUpload, SkipsTextThatIsNotUtf8AndFilesThatAreNotReports) {
  test::TempDir cache;
  HttpFixture server;
  server.set_handler([](const test::RecordedRequest&) { return HttpReply{.status = 201}; });
  auto r = reporter_for(cache.path(), server.origin());
  ASSERT_TRUE(create_private_dirs(r->dir).ok());
  // The byte FF can't occur in UTF-8. This file is the oldest, so the next one arriving proves
  // that a skipped file doesn't end the pass.
  ASSERT_TRUE(write_file(r->dir / old_name(0), "{\"m\":\"\xFF\"}").ok());
  ASSERT_TRUE(write_file(r->dir / old_name(1), "{\"m\":\"fine\"}").ok());
  for (const char* other : {"report.JSON", ".json"}) ASSERT_TRUE(write_file(r->dir / other, "{}").ok());
  fs::create_directory(r->dir / old_name(2));

  EXPECT_EQ(upload_pending_reports(*r), 1u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "{\"m\":\"fine\"}");
  // Only the delivered file is gone. The order is by byte value: the dot, then digits, then
  // letters.
  EXPECT_EQ(names_in(r->dir), (std::vector<std::string>{".json", old_name(0), old_name(2), "report.JSON"}));
}

// Counts this process's threads by the name the kernel holds, which ends in a newline in "comm".
// Linux keeps at most 15 characters of it, so a longer name would never match. A thread that ends
// between listing and reading is not counted.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    auto comm = read_file(task.path() / "comm");
    if (comm && *comm == name + "\n") ++n;
  }
  return n;
}

TEST(ReportUpload, AKickRunsOnePassAfterTheDelayOnItsOwnThread) {
  test::TempDir cache;
  HttpFixture server;
  auto r = reporter_for(cache.path(), server.origin());
  // A report made while the pass uploads is for the next pass: a second
  // pass would send it too.
  std::atomic<bool> wrote_third{false};
  server.set_handler([&](const test::RecordedRequest&) {
    // The exchange lets only the first request write a report; otherwise each upload would add
    // another.
    if (!wrote_third.exchange(true)) {
      EXPECT_TRUE(write_report(*r, "error", "third", "d"));
    }
    return HttpReply{.status = 201};
  });
  ASSERT_TRUE(write_report(*r, "error", "first", "d"));

  kick_report_sender(r);
  // Set before the kick returns, so a second kick can see that a pass is already due.
  EXPECT_TRUE(r->sending.load());
  ASSERT_TRUE(test::wait_until([] { return threads_named("error-reports") == 1; }));
  // Made during the delay: the same pass takes it; this kick adds no pass.
  ASSERT_TRUE(write_report(*r, "warning", "second", "d"));
  kick_report_sender(r);

  // Waits for the thread to end, not just for the requests, so that a further upload by it would
  // be counted below.
  ASSERT_TRUE(test::wait_until([] { return threads_named("error-reports") == 0; }));
  EXPECT_FALSE(r->sending.load());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].body, ::testing::HasSubstr("\"message\":\"first\""));
  EXPECT_THAT(requests[1].body, ::testing::HasSubstr("\"message\":\"second\""));
  const auto left = pending_reports(*r);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(read_file(left[0]).value_or(""), ::testing::HasSubstr("\"message\":\"third\""));
}

}  // namespace
}  // namespace tessaron
