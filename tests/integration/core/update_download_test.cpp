/*
 * Drives the update client directly against a local server: reading the manifest, downloading and
 * resuming an asset, checking its digest and encoding its path. Each download test queues replies
 * or plants files, calls download(), then looks at the result, the requests and the reported
 * progress. Bytes gather in a ".part" file, which takes the final name once its digest matches;
 * what stays on disk after a failure decides how the next attempt begins. Tests with several cases
 * start a server for each and point client_ at it, so replies and recorded requests don't mix.
 */
#include "core/update/download.h"

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "tests/support/digest.h"
#include "tests/support/http_fixture.h"
#include "tests/support/test_env.h"

namespace tessaron {
namespace {

using test::HttpFixture;
using test::HttpReply;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using test::sha512_base64;

// Larger than two write blocks, with bytes that show any shift.
std::string payload() {
  // 614417 bytes: two blocks of 262144 and a rest of 90129, so the last block is never a full one.
  std::string p(600 * 1024 + 17, '\0');
  // i * 7 alone would repeat every 256 bytes. The i / 251 term breaks that: byte 0 is 0, but byte
  // 256 is (1792 + 1) % 256 = 1, so data written at a wrong offset doesn't match.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return p;
}

// The last position is inclusive, hence size - 1: content_range(1000, 614417) gives "bytes
// 1000-614416/614417". The size must not be 0, or the subtraction wraps around.
std::string content_range(std::size_t first, std::size_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
}

class UpdateDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = new_update_client(server_.origin(), "production");
    // Short limits keep a stalled transfer from holding up the run. A test that assigns a new
    // client to client_ loses them.
    client_.agent.connect_timeout = std::chrono::seconds(2);
    client_.agent.read_timeout = std::chrono::seconds(5);
    // The space in the name is deliberate work for the client: the request has to encode it, while
    // the local file keeps it.
    asset_ = UpdateAsset{"linux/Tessaron 3.1.0.AppImage", body_.size(), sha512_base64(body_)};
  }

  Result<fs::path> download() {
    // Each attempt starts with an empty list, so its reports can be judged alone. What one attempt
    // leaves to the next is in the folder.
    progress_.clear();
    return download_update(client_, asset_, folder_,
                           [this](std::uint64_t done, std::uint64_t total) { progress_.emplace_back(done, total); });
  }

  fs::path final_path() const { return folder_ / "Tessaron 3.1.0.AppImage"; }
  fs::path part_path() const { return folder_ / "Tessaron 3.1.0.AppImage.part"; }
  // Returns void because ASSERT_TRUE needs that. A failed write ends only this helper, not the
  // test that called it.
  void write_part(std::string_view bytes) {
    fs::create_directories(folder_);
    ASSERT_TRUE(write_file(part_path(), bytes).ok());
  }
  // One entry per request in order; nullopt stands for a request without a Range header. It covers
  // server_ only, so a test with its own server collects them itself.
  std::vector<std::optional<std::string>> ranges_asked() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : server_.requests()) out.push_back(r.header("Range"));
    return out;
  }
  // Progress only grows, ends at the size and moves by at most one block.
  void expect_sane_progress(std::uint64_t first) const {
    // Calling front() or back() on an empty vector is undefined, so an empty list has to end the
    // helper here. `first` is the offset the transfer starts from: 0 for a whole download, 1000
    // after a part of 1000 bytes.
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.front().first, first);
    EXPECT_EQ(progress_.back().first, body_.size());
    for (std::size_t i = 1; i < progress_.size(); ++i) {
      EXPECT_GT(progress_[i].first, progress_[i - 1].first);
      // With steps of at most 262144 bytes, 614417 bytes from zero take at least three steps, so a
      // single report at the end can't pass.
      EXPECT_LE(progress_[i].first - progress_[i - 1].first, 256u * 1024);
    }
    for (const auto& p : progress_) EXPECT_EQ(p.second, body_.size());
  }

  TempDir tmp_;
  // Built from tmp_, which therefore has to stay declared above it.
  fs::path folder_ = tmp_.path() / "cache" / "updates";
  HttpFixture server_;
  UpdateClient client_;
  const std::string body_ = payload();
  UpdateAsset asset_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(UpdateDownload, FetchesTheWholeFileVerifiesItAndRenamesIt) {
  server_.push_reply(HttpReply{.status = 200, .body = body_});
  auto path = download();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, final_path());
  EXPECT_EQ(read_file(final_path()).value_or(""), body_);
  EXPECT_FALSE(fs::exists(part_path()));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/download/linux/Tessaron%203.1.0.AppImage");
  EXPECT_EQ(server_.requests()[0].header("User-Agent"), "TessaronDesktop/3.0.0");
  EXPECT_THAT(ranges_asked(), ElementsAre(std::nullopt));
  expect_sane_progress(0);

  // Verified and present: nothing is fetched and nothing reported.
  auto again = download();
  ASSERT_TRUE(again.ok()) << again.error();
  // No second reply was queued: the finished file's digest is enough to answer.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_THAT(progress_, IsEmpty());
}

TEST_F(UpdateDownload, AStaleFinishedFileIsReplacedByAVerifiedDownload) {
  fs::create_directories(folder_);
  // The right name isn't enough. The digest of this text doesn't match the asset, so the file is
  // fetched and replaced.
  ASSERT_TRUE(write_file(final_path(), "an older release").ok());
  server_.push_reply(HttpReply{.status = 200, .body = body_});
  auto path = download();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(read_file(final_path()).value_or(""), body_);
}

TEST_F(UpdateDownload, ResumesFromThePartialFileOrRestartsWhenTheAnswerDoesNotContinueIt) {
  const std::size_t n = 1000;
  const std::size_t size = body_.size();
  // `ranges` holds the Range header expected of each request in turn, and `first_progress` the
  // offset of the first report.
  struct Case {
    const char* what;
    std::vector<HttpReply> replies;
    std::vector<std::optional<std::string>> ranges;
    std::uint64_t first_progress;
  };
  // Only a 206 whose Content-Range begins at byte 1000 is appended to the part. A 200 already
  // carries the whole file and is used from zero; any other 206 is dropped and a second request
  // goes out without a range.
  const std::vector<Case> cases = {
      {"206 continues",
       {HttpReply{.status = 206, .headers = {{"Content-Range", content_range(n, size)}}, .body = body_.substr(n)}},
       {"bytes=1000-"},
       n},
      {"200 restarts", {HttpReply{.status = 200, .body = body_}}, {"bytes=1000-"}, 0},
      {"206 from elsewhere restarts",
       {HttpReply{.status = 206, .headers = {{"Content-Range", content_range(0, size)}}, .body = body_},
        HttpReply{.status = 200, .body = body_}},
       {"bytes=1000-", std::nullopt},
       0},
      {"206 without a range restarts",
       {HttpReply{.status = 206, .body = body_.substr(n)}, HttpReply{.status = 200, .body = body_}},
       {"bytes=1000-", std::nullopt},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpFixture server;
    client_ = new_update_client(server.origin(), "production");
    // Clears the finished file of the case before, which would otherwise be accepted without any
    // request.
    fs::remove_all(folder_);
    write_part(body_.substr(0, n));
    for (const auto& r : c.replies) server.push_reply(r);
    auto path = download();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(read_file(final_path()).value_or(""), body_);
    std::vector<std::optional<std::string>> ranges;
    for (const auto& r : server.requests()) ranges.push_back(r.header("Range"));
    EXPECT_THAT(ranges, ElementsAreArray(c.ranges));
    // For the two dropped 206 answers the list must still begin at 0, so nothing may be reported
    // before the answer is accepted.
    expect_sane_progress(c.first_progress);
  }
}

TEST_F(UpdateDownload, AnswersOtherThan200And206DoNotStartTheDownload) {
  // 201 and 204 are successes in HTTP too, yet only 200 and 206 bring the file's bytes.
  for (int status : {404, 500, 302, 204, 201}) {
    HttpFixture server;
    client_ = new_update_client(server.origin(), "production");
    write_part(body_.substr(0, 1000));
    HttpReply reply{.status = status, .body = status == 204 ? "" : body_};
    // Points back at the same server, so a followed redirect would show up as a second request.
    if (status == 302) reply.headers = {{"Location", server.url("/elsewhere")}};
    server.push_reply(reply);
    auto path = download();
    ASSERT_FALSE(path.ok()) << status;
    EXPECT_EQ(path.error(), "The download didn't start (HTTP " + std::to_string(status) + ")");
    EXPECT_EQ(server.requests().size(), 1u) << "redirects are not followed";
    // An error status leaves the part untouched, so a later attempt can still continue from byte
    // 1000.
    EXPECT_EQ(read_file(part_path()).value_or(""), body_.substr(0, 1000)) << status;
    EXPECT_FALSE(fs::exists(final_path()));
  }

  // Nobody listens on this port, so there is no status to report and the sentence carries the
  // cause of the failed request instead.
  client_ = new_update_client("http://127.0.0.1:" + std::to_string(test::unused_local_port()), "production");
  auto refused = download();
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), StartsWith("The download didn't start (The request failed ("));
}

TEST_F(UpdateDownload, ARefusedResumeDropsThePartAndStartsFromZero) {
  // The part is as long as the server's file or longer: asking for its end
  // again would fail the same way at every check.
  write_part(body_.substr(0, 1000));
  // The server says its file is 1000 bytes long, so nothing follows the part. The client drops it
  // and asks again without a range, which takes the second reply.
  server_.push_reply(HttpReply{.status = 416, .headers = {{"Content-Range", "bytes */1000"}}});
  server_.push_reply(HttpReply{.status = 200, .body = body_});
  auto path = download();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(read_file(final_path()).value_or(""), body_);
  EXPECT_THAT(ranges_asked(), ElementsAre(std::optional<std::string>("bytes=1000-"), std::nullopt));
  expect_sane_progress(0);

  // Refused from the start too: nothing more to drop, the attempt fails.
  fs::remove_all(folder_);
  write_part(body_.substr(0, 1000));
  // The first 416 answers the resume, the second the request from zero. There is no third attempt,
  // and the part is gone afterwards.
  server_.push_reply(HttpReply{.status = 416});
  server_.push_reply(HttpReply{.status = 416});
  auto refused = download();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "The download didn't start (HTTP 416)");
  EXPECT_FALSE(fs::exists(part_path()));
}

TEST_F(UpdateDownload, ACutTransferKeepsWhatArrivedAndTheNextAttemptResumes) {
  // 614417 / 2 rounds down to 307208, so the resumed request asks for "bytes=307208-".
  const std::size_t half = body_.size() / 2;
  server_.push_reply(HttpReply{.status = 200, .body = body_, .cut_after = half});
  auto cut = download();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "The download was interrupted; it continues next time");
  // The bytes received before the break are kept exactly, and the last progress report agrees with
  // their number.
  EXPECT_EQ(read_file(part_path()).value_or(""), body_.substr(0, half));
  EXPECT_EQ(progress_.back().first, half);

  server_.push_reply(HttpReply{
      .status = 206, .headers = {{"Content-Range", content_range(half, body_.size())}}, .body = body_.substr(half)});
  auto resumed = download();
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(read_file(final_path()).value_or(""), body_);
  EXPECT_EQ(ranges_asked().back(), "bytes=" + std::to_string(half) + "-");
  expect_sane_progress(half);

  // An answer that is simply shorter than the file ends the same way.
  fs::remove_all(folder_);
  // A complete answer of 10 bytes for an asset of 614417 counts as interrupted, not damaged: the
  // part stays and its digest isn't judged yet.
  server_.push_reply(HttpReply{.status = 200, .body = body_.substr(0, 10)});
  auto short_body = download();
  ASSERT_FALSE(short_body.ok());
  EXPECT_EQ(short_body.error(), "The download was interrupted; it continues next time");
  EXPECT_EQ(read_file(part_path()).value_or(""), body_.substr(0, 10));
}

TEST_F(UpdateDownload, ADamagedFileIsDeleted) {
  std::string damaged = body_;
  // Flips one bit and keeps the length, so only the digest can notice it.
  damaged[damaged.size() / 3] ^= 1;
  server_.push_reply(HttpReply{.status = 200, .body = damaged});
  auto path = download();
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), "The downloaded update is damaged and was deleted");
  EXPECT_FALSE(fs::exists(part_path()));
  EXPECT_FALSE(fs::exists(final_path()));
}

TEST_F(UpdateDownload, APartialFileOfTheFullSizeGoesStraightToTheDigest) {
  // Nothing is missing from a part of the asset's size, so a range request would have no bytes to
  // ask for. The digest alone decides whether it becomes the final file.
  write_part(body_);
  auto path = download();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(read_file(final_path()).value_or(""), body_);
  EXPECT_THAT(server_.requests(), IsEmpty());

  fs::remove_all(folder_);
  // The right size with wrong bytes: the part is deleted, and this attempt fails without fetching
  // a replacement.
  write_part(std::string(body_.size(), 'x'));
  auto damaged = download();
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), "The downloaded update is damaged and was deleted");
  EXPECT_FALSE(fs::exists(part_path()));
  EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST_F(UpdateDownload, NeverTakesMoreThanTheAssetsSize) {
  // A partial file that is too long starts over without a range.
  write_part(body_ + "tail");
  // The answer runs 300000 bytes past the asset's size. The client has to stop at 614417 bytes, or
  // the digest wouldn't match.
  server_.push_reply(HttpReply{.status = 200, .body = body_ + std::string(300000, 'z')});
  auto path = download();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(read_file(final_path()).value_or(""), body_);
  EXPECT_THAT(ranges_asked(), ElementsAre(std::nullopt));
  expect_sane_progress(0);
}

// A link at the partial file's name is not a partial download: the file it
// points at stays as it was, and the download starts over in a file of its own.
TEST_F(UpdateDownload, ALinkAtThePartialFileIsReplacedNotFollowed) {
  const fs::path victim = tmp_.path() / "victim.txt";
  ASSERT_TRUE(write_file(victim, "the user's own file\n").ok());
  fs::create_directories(folder_);
  fs::create_symlink(victim, part_path());
  server_.push_reply(HttpReply{.status = 200, .body = body_});
  auto path = download();
  ASSERT_TRUE(path.ok()) << path.error();
  // Compared whole: a changed file would be the 600 KiB download.
  EXPECT_TRUE(read_file(victim).value_or("") == "the user's own file\n") << "the linked file was written";
  // symlink_status looks at the entry itself. With status, a link renamed to the final name would
  // pass as the regular file it points at.
  EXPECT_EQ(fs::symlink_status(final_path()).type(), fs::file_type::regular);
  EXPECT_EQ(read_file(final_path()).value_or(""), body_);
  // No range was asked for, so the length of the linked file wasn't taken as a resume offset.
  EXPECT_THAT(ranges_asked(), ElementsAre(std::nullopt));
}

TEST_F(UpdateDownload, FileSystemFailuresAreReportedAsTheSystemSaysThem) {
  // The folder's place holds a file.
  fs::create_directories(folder_.parent_path());
  ASSERT_TRUE(write_file(folder_, "not a folder").ok());
  auto no_folder = download();
  ASSERT_FALSE(no_folder.ok());
  EXPECT_THAT(no_folder.error(), HasSubstr("(it is not a folder)"));
  // The next step needs a real folder at this path.
  fs::remove(folder_);

  // The partial file's place holds a folder.
  fs::create_directories(part_path());
  server_.push_reply(HttpReply{.status = 200, .body = body_});
  auto no_part = download();
  ASSERT_FALSE(no_part.ok());
  EXPECT_EQ(no_part.error(), "Is a directory");
  fs::remove(part_path());

  // A finished file that can't be read stops before any request.
  const std::size_t asked = server_.requests().size();
  fs::create_directories(final_path());
  auto unreadable = download();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "Is a directory");
  EXPECT_EQ(server_.requests().size(), asked);
}

TEST(UpdateClient, ManifestAddressFollowsTheOriginAndChannel) {
  HttpFixture server;
  const std::string manifest = "version: 3.1.0\nnotes: hi\n";
  // Answers each path with the same manifest, so a wrong address shows only in the recorded
  // target.
  server.set_handler([&](const test::RecordedRequest&) { return HttpReply{.status = 200, .body = manifest}; });
  struct Case {
    std::string origin;
    const char* channel;
    const char* target;
  };
  // Slashes at the end of the origin, one or several, must not reach the path. The developer
  // channel adds a folder of its name; production adds none.
  const Case cases[] = {
      {server.origin(), "production", "/download/latest-native.yml"},
      {server.origin() + "///", "production", "/download/latest-native.yml"},
      {server.origin() + "/", "developer", "/download/developer/latest-native.yml"},
  };
  for (const Case& c : cases) {
    UpdateClient client = new_update_client(c.origin, c.channel);
    EXPECT_EQ(client.download_base,
              server.origin() +
                  (std::string(c.target).starts_with("/download/developer") ? "/download/developer" : "/download"));
    auto m = fetch_update_manifest(client);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->version_text, "3.1.0");
    EXPECT_EQ(m->notes, "hi");
    const auto req = server.requests().back();
    EXPECT_EQ(req.target, c.target);
    // Asks caches on the way not to answer with a stored manifest without checking it first.
    EXPECT_EQ(req.header("Cache-Control"), "no-cache");
  }
}

TEST(UpdateClient, ManifestFailuresBecomeSentences) {
  HttpFixture server;
  UpdateClient client = new_update_client(server.origin(), "production");
  client.agent.read_timeout = std::chrono::seconds(5);

  // A redirect is not followed, and its body is not the manifest.
  for (int status : {404, 500, 301, 302, 304, 307}) {
    // The body is a readable manifest with a higher version, so a client that ignored the status
    // would take it for an update.
    HttpReply reply{.status = status, .body = "version: 9.9.9\n"};
    if (status / 100 == 3) reply.headers = {{"Location", server.url("/elsewhere")}};
    server.push_reply(reply);
    EXPECT_EQ(fetch_update_manifest(client).error(),
              "Couldn't check for updates (HTTP " + std::to_string(status) + ")");
  }
  // The bracket opens a YAML list that never closes, so parsing fails. The next reply parses, but
  // "3.1" has two numbers where a version needs three.
  server.push_reply(HttpReply{.status = 200, .body = "version: [\n"});
  EXPECT_THAT(fetch_update_manifest(client).error(), StartsWith("The update information can't be read (yaml-cpp: "));
  server.push_reply(HttpReply{.status = 200, .body = "version: 3.1\n"});
  EXPECT_EQ(fetch_update_manifest(client).error(), "The update information has no valid version");
  // 11 << 20 is 11534336 bytes, above the limit of 10485760, which is 10 << 20.
  server.push_reply(HttpReply{.status = 200, .body = std::string(11u << 20, '#')});
  EXPECT_EQ(fetch_update_manifest(client).error(),
            "Couldn't check for updates (The response is larger than 10485760 bytes)");

  UpdateClient refused = new_update_client("http://127.0.0.1:" + std::to_string(test::unused_local_port()));
  EXPECT_THAT(fetch_update_manifest(refused).error(), StartsWith("Couldn't check for updates (The request failed ("));
}

TEST(UpdateFiles, DigestAndPathEncoding) {
  TempDir tmp;
  ASSERT_TRUE(write_file(tmp.path() / "abc", "abc").ok());
  ASSERT_TRUE(write_file(tmp.path() / "empty", "").ok());
  // Fixed SHA-512 values for "abc" and for empty input, so the function isn't measured only
  // against the digest helper of the tests.
  EXPECT_EQ(file_sha512_base64(tmp.path() / "abc").value_or(""),
            "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==");
  EXPECT_EQ(file_sha512_base64(tmp.path() / "empty").value_or(""),
            "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==");
  EXPECT_EQ(file_sha512_base64(tmp.path() / "missing").error(), "No such file or directory");

  // Slashes stay as separators and the space becomes %20.
  EXPECT_EQ(encode_update_path("win/Setup 3.1.0.exe"), "win/Setup%203.1.0.exe");
  EXPECT_EQ(encode_update_path("linux/a*b-c_d.e"), "linux/a*b-c_d.e");
  // Encoding works byte by byte: the two UTF-8 bytes of é become %C3%A9. A percent sign is encoded
  // as well, so a path that is already encoded would be encoded twice.
  EXPECT_EQ(encode_update_path("x/\xC3\xA9+%?#"), "x/%C3%A9%2B%25%3F%23");
}

}  // namespace
}  // namespace tessaron
