/*
 * Drives http::Client against a local server and checks both ends: the result the caller gets and
 * the requests the server recorded. Replies are queued before the requests that use them and are
 * used up in that order, except in the TLS test, where a handler answers. A plain send returns the
 * whole body, while send_streaming gives the head and then the chunks to callbacks that may stop
 * it. An HTTP status such as 302 or 500 is still a successful result; only a transfer that fails
 * or is refused becomes an error.
 */
#include "core/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/http_fixture.h"

namespace tessaron {
namespace {

using test::HttpFixture;
using test::HttpReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Short limits keep the failure tests quick: the server that stays silent costs the one second of
// read_timeout.
http::ClientOptions quick() {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::milliseconds(2000);
  o.read_timeout = std::chrono::milliseconds(1000);
  return o;
}

TEST(HttpClient, GetSendsAgentHeadersAndRangeAndReturnsTheAnswer) {
  HttpFixture server;
  server.push_reply(HttpReply{
      .status = 206, .headers = {{"Content-Range", "bytes 5-9/10"}, {"X-Two", "a"}, {"x-two", "b"}}, .body = "56789"});

  http::Client client(quick());
  auto r = client.send({.url = server.url("/files/a.bin?x=1"),
                        .headers = {{"Accept", "*/*"}, {"X-Trace", "t1"}},
                        .range = http::ByteRange{5, std::nullopt}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "56789");
  EXPECT_EQ(r->header("content-range"), "bytes 5-9/10");
  // The reply holds X-Two and x-two. Lookup ignores case and returns the first of them, "a" and
  // not "b".
  EXPECT_EQ(r->header("X-TWO"), "a");
  EXPECT_FALSE(r->header("Location").has_value());

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/files/a.bin?x=1");
  EXPECT_EQ(reqs[0].header("User-Agent"), "TessaronDesktop/3.0.0");
  // No end was given, so the range stays open after the dash.
  EXPECT_EQ(reqs[0].header("Range"), "bytes=5-");
  EXPECT_EQ(reqs[0].header("X-Trace"), "t1");
  EXPECT_FALSE(reqs[0].header("Expect").has_value());

  // A closed range, on the same client.
  server.push_reply(HttpReply{.status = 206, .body = "01"});
  // Both ends count: 0 to 1 asks for two bytes, which the reply "01" matches.
  auto closed = client.send({.url = server.url("/files/a.bin"), .range = http::ByteRange{0, 1}});
  ASSERT_TRUE(closed.ok()) << closed.error();
  // The server's list grows over the whole test, so the second request is at index 1.
  EXPECT_EQ(server.requests().at(1).header("Range"), "bytes=0-1");
}

TEST(HttpClient, PostSendsTheBodyUnchanged) {
  HttpFixture server;
  server.push_reply(HttpReply{.status = 201});
  // Larger than curl's threshold for "Expect: 100-continue".
  const std::string body = "{\"k\":\"" + std::string(70000, 'x') + "\xC3\xA9\"}";

  http::Client client(quick());
  auto r = client.send({.method = http::Method::Post,
                        .url = server.url("/api/v9/app-errors"),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = body});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 201);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Compared byte by byte: the body ends in a two-byte UTF-8 character, which a change of encoding
  // would alter.
  EXPECT_EQ(reqs[0].body, body);
}

TEST(HttpClient, RedirectComesBackAsTheAnswer) {
  HttpFixture server;
  for (int status : {301, 302, 307, 308}) {
    // Location leads back to this same server, so a redirect that was followed would be recorded
    // as a request for /elsewhere.
    server.push_reply(
        HttpReply{.status = status, .headers = {{"Location", server.url("/elsewhere")}}, .body = "moved"});
  }
  http::Client client(quick());
  for (int status : {301, 302, 307, 308}) {
    auto r = client.send({.method = http::Method::Post, .url = server.url("/start"), .body = "{}"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->header("Location"), server.url("/elsewhere"));
    EXPECT_EQ(r->body, "moved");
  }
  for (const auto& req : server.requests()) EXPECT_EQ(req.target, "/start");
  // Four answers for four sends: a client that followed a redirect would have asked more often.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(HttpClient, FailuresAreSentencesWithCurlsReason) {
  HttpFixture server;
  struct Case {
    const char* name;
    HttpReply reply;
    // Also tells the cases apart below: a value under 1 << 20 marks the one that expects the
    // client's own sentence and not curl's.
    std::uint64_t max_body;
    const char* reason;  // part of curl's text
  };
  const Case cases[] = {
      {"cut", HttpReply{.body = std::string(1000, 'a'), .cut_after = 100}, 1 << 20, "transfer closed"},
      {"silent", HttpReply{.silent = true}, 1 << 20, "timed out"},
      {"too large", HttpReply{.body = std::string(2000, 'b')}, 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.push_reply(c.reply);
    auto options = quick();
    options.max_body_bytes = c.max_body;
    // A new client for each case, since the body limit is set through its constructor.
    auto r = http::Client(options).send({.url = server.url("/x")});
    ASSERT_FALSE(r.ok());
    if (c.max_body < (1 << 20)) {
      EXPECT_EQ(r.error(), "The response is larger than 1000 bytes");
    } else {
      EXPECT_THAT(r.error(), StartsWith("The request failed ("));
      EXPECT_THAT(r.error(), HasSubstr(c.reason));
    }
  }

  // Nothing listens on this port, so the failure comes from connecting and the fixture server sees
  // no request.
  auto refused =
      http::Client(quick()).send({.url = "http://127.0.0.1:" + std::to_string(test::unused_local_port()) + "/"});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), StartsWith("The request failed ("));
  // Without its first letter, so that "Connect" and "connect" both match.
  EXPECT_THAT(refused.error(), HasSubstr("onnect"));

  auto bad_header = http::Client(quick()).send({.url = server.url("/x"), .headers = {{"X-A", "1\r\nX-Injected: 2"}}});
  ASSERT_FALSE(bad_header.ok());
  // Still the three requests of the table: the line break in the header value, which would have
  // started a second header, was refused before anything was sent.
  EXPECT_EQ(server.requests().size(), 3u);

  // curl can read file URLs as well, so an error here shows that the client does not accept every
  // scheme curl knows.
  auto not_http = http::Client(quick()).send({.url = "file:///etc/passwd"});
  EXPECT_FALSE(not_http.ok());
}

TEST(HttpClient, StreamingShowsTheHeadFirstAndCanStop) {
  HttpFixture server;
  std::string big(300000, '\0');
  // A running alphabet and not one repeated letter, so that chunks joined in the wrong order show
  // up. At 300000 bytes the body is larger than the pieces curl hands over by default.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  server.push_reply(HttpReply{.status = 200, .headers = {{"ETag", "\"v1\""}}, .body = big});
  server.push_reply(HttpReply{.status = 500, .body = "oops"});
  server.push_reply(HttpReply{.status = 204});

  http::Client client(quick());
  std::string got;
  long seen_status = 0;
  bool body_before_head = false;
  auto r = client.send_streaming({.url = server.url("/big")}, {.on_head =
                                                                   [&](const http::Response& head) {
                                                                     seen_status = head.status;
                                                                     EXPECT_EQ(head.header("etag"), "\"v1\"");
                                                                     return true;
                                                                   },
                                                               .on_body =
                                                                   [&](std::string_view chunk) {
                                                                     // Once true it stays true: a single chunk that
                                                                     // arrives while seen_status is still 0 is enough to
                                                                     // fail the check.
                                                                     body_before_head =
                                                                         body_before_head || seen_status == 0;
                                                                     got.append(chunk);
                                                                     return true;
                                                                   }});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->stopped);
  // The chunks went to on_body only; the result does not keep a second copy.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(seen_status, 200);
  EXPECT_FALSE(body_before_head);
  EXPECT_EQ(got, big);

  // The caller refuses the answer from its head: no body reaches it.
  std::size_t body_bytes = 0;
  auto refused = client.send_streaming({.url = server.url("/err")},
                                       {.on_head = [](const http::Response& head) { return head.status == 200; },
                                        .on_body =
                                            [&](std::string_view c) {
                                              body_bytes += c.size();
                                              return true;
                                            }});
  ASSERT_TRUE(refused.ok()) << refused.error();
  // Stopping is the caller's choice, so the result is ok, with `stopped` set and the status kept.
  // The next request uses the same client, which must still work after a stop.
  EXPECT_TRUE(refused->stopped);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(body_bytes, 0u);

  // An answer without a body still shows its head.
  long empty_status = 0;
  // on_body is left out, as a 204 answer has no body to deliver.
  auto empty = client.send_streaming({.url = server.url("/empty")}, {.on_head = [&](const http::Response& head) {
                                       empty_status = head.status;
                                       return true;
                                     }});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty_status, 204);
}

TEST(HttpClient, TlsIsVerifiedAndASelfSignedServerRefused) {
  HttpFixture server(HttpFixture::Transport::Tls);
  // A handler and not a queued reply, because the first client is expected to give up before it
  // sends any request.
  server.set_handler([](const test::RecordedRequest&) { return HttpReply{.status = 200, .body = "secure"}; });

  auto refused = http::Client(quick()).send({.url = server.url("/")});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("certificate"));
  EXPECT_TRUE(server.requests().empty());
  // One connection but no request: the client reached the server and left during the handshake, so
  // no request data was sent.
  EXPECT_EQ(server.connections(), 1u);

  // The same server is reachable once its certificate is trusted, so the
  // refusal above came from verification, not from a broken server.
  auto options = quick();
  // A self-signed certificate is its own issuer, so it can serve as the CA file.
  options.ca_file = server.certificate_file();
  auto trusted = http::Client(options).send({.url = server.url("/")});
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  EXPECT_EQ(trusted->body, "secure");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "TessaronDesktop/3.0.0");
}

}  // namespace
}  // namespace tessaron
