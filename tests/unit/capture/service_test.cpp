/*
 * Checks how a share is registered under a one-time ticket and how a stream handshake redeems it.
 * The handshake is called directly with header values, a pending store and a time, so ages are
 * made by shifting registration times instead of sleeping. Tests look at both the verdict and what
 * is left in the store, because the point at which a ticket is spent is part of the contract.
 * Registering a share also clears out expired entries, which the last test checks through the
 * service's shared store.
 */
#include "capture/service.h"

#include <gtest/gtest.h>

namespace tessaron::capture {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint16_t kPort = 41234;
constexpr const char* kOrigin = "http://127.0.0.1:47613";

// Only the source id varies, and it is what the tests use to recognise an admitted share; the
// other settings are fixed filler.
ShareRequest request_for(std::string id) { return ShareRequest{std::move(id), 1280, 720, 30, 85, false}; }

TEST(StreamTicket, IsFortyEightLowercaseHexDigitsAndNewEveryTime) {
  auto a = new_stream_ticket();
  auto b = new_stream_ticket();
  for (const auto& t : {a, b}) {
    // 48 hex digits are 24 bytes, or 192 bits.
    ASSERT_EQ(t.size(), 48u);
    for (char c : t) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
  }
  EXPECT_NE(a, b);
}

// The last column of the table shows the order of the checks: a wrong host, origin or path must
// leave the ticket usable, so a stray request can't use up someone's share. Only an admitted
// request removes it here.
TEST(StreamHandshake, ChecksHostOriginAndPathBeforeSpendingTheTicket) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::string target;  // "{t}" is the registered ticket
    HandshakeVerdict verdict;
    bool ticket_left;
  };
  const std::string port = std::to_string(kPort);
  const std::string other_port = std::to_string(kPort + 1);
  // Each refused row changes one part of an admissible request, so the verdict points to that
  // part. Host and origin have to match exactly: capitals, a trailing dot or an added slash are
  // enough for Forbidden. A bad path with good headers gives NotFound instead.
  const Case cases[] = {
      {"loopback address", "127.0.0.1:" + port, kOrigin, "/stream/{t}", HandshakeVerdict::Admit, false},
      {"localhost", "localhost:" + port, kOrigin, "/stream/{t}", HandshakeVerdict::Admit, false},
      {"query after the ticket", "localhost:" + port, kOrigin, "/stream/{t}?a=1&b=/x", HandshakeVerdict::Admit, false},
      {"host without port", "127.0.0.1", kOrigin, "/stream/{t}", HandshakeVerdict::Forbidden, true},
      {"host in capitals", "LOCALHOST:" + port, kOrigin, "/stream/{t}", HandshakeVerdict::Forbidden, true},
      {"another service's port", "localhost:" + other_port, kOrigin, "/stream/{t}", HandshakeVerdict::Forbidden, true},
      {"trailing dot", "localhost.:" + port, kOrigin, "/stream/{t}", HandshakeVerdict::Forbidden, true},
      {"host with a control byte", "localhost:" + port + "\x01", kOrigin, "/stream/{t}", HandshakeVerdict::Forbidden,
       true},
      {"no host", std::nullopt, kOrigin, "/stream/{t}", HandshakeVerdict::Forbidden, true},
      {"no origin", "localhost:" + port, std::nullopt, "/stream/{t}", HandshakeVerdict::Forbidden, true},
      {"other origin", "localhost:" + port, "https://example.com", "/stream/{t}", HandshakeVerdict::Forbidden, true},
      {"origin with a slash", "localhost:" + port, std::string(kOrigin) + "/", "/stream/{t}",
       HandshakeVerdict::Forbidden, true},
      {"empty ticket", "localhost:" + port, kOrigin, "/stream/", HandshakeVerdict::NotFound, true},
      {"no slash", "localhost:" + port, kOrigin, "/stream", HandshakeVerdict::NotFound, true},
      {"further segment", "localhost:" + port, kOrigin, "/stream/{t}/extra", HandshakeVerdict::NotFound, true},
      {"other path", "localhost:" + port, kOrigin, "/other/{t}", HandshakeVerdict::NotFound, true},
      {"no path", "localhost:" + port, kOrigin, "", HandshakeVerdict::NotFound, true},
      {"upper-case ticket", "localhost:" + port, kOrigin, "/stream/{T}", HandshakeVerdict::NotFound, true},
  };
  for (const auto& c : cases) {
    // A new store and ticket for each case keep a spent ticket from affecting the next one.
    PendingShares pending;
    const auto now = Clock::now();
    const std::string ticket = new_stream_ticket();
    pending.entries.emplace(ticket, PendingShare{request_for("screen:1"), now});
    std::string target = c.target;
    std::string upper = ticket;
    // The cast matters because toupper is undefined for negative char values.
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    // Targets without a placeholder stay as they are, so there the registered ticket is never
    // named and has to survive.
    if (auto at = target.find("{t}"); at != std::string::npos) target.replace(at, 3, ticket);
    if (auto at = target.find("{T}"); at != std::string::npos) target.replace(at, 3, upper);
    // These views borrow from the table row, which outlives the call; an empty optional stands for
    // a header that wasn't sent.
    std::optional<std::string_view> host, origin;
    if (c.host) host = *c.host;
    if (c.origin) origin = *c.origin;

    std::optional<PendingShare> admitted;
    EXPECT_EQ(check_stream_handshake({host, origin, target}, kPort, kOrigin, pending, admitted, now), c.verdict)
        << c.name;
    // The share is handed out only together with Admit; on a refusal the output stays empty.
    EXPECT_EQ(admitted.has_value(), c.verdict == HandshakeVerdict::Admit) << c.name;
    if (admitted) {
      EXPECT_EQ(admitted->request.source_id, "screen:1");
    }
    EXPECT_EQ(pending.entries.count(ticket), c.ticket_left ? 1u : 0u) << c.name;
  }
}

TEST(StreamHandshake, TicketsAdmitOnceAndOnlyForSixtySeconds) {
  struct Case {
    Clock::duration age;
    HandshakeVerdict first;
  };
  // The limit itself is already too late: 59999 ms is admitted and 60 s is not.
  const Case cases[] = {
      {seconds(0), HandshakeVerdict::Admit},
      {seconds(59), HandshakeVerdict::Admit},
      {milliseconds(59999), HandshakeVerdict::Admit},
      {seconds(60), HandshakeVerdict::NotFound},
      {seconds(3600), HandshakeVerdict::NotFound},
      {-seconds(5), HandshakeVerdict::Admit},  // registered "after" now: the age can't be told
  };
  const std::string host = "127.0.0.1:" + std::to_string(kPort);
  for (const auto& c : cases) {
    PendingShares pending;
    const auto now = Clock::now();
    const std::string ticket = new_stream_ticket();
    // Subtracting the age sets the registration time; the case of -5 s lands five seconds after
    // now.
    pending.entries.emplace(ticket, PendingShare{request_for("window:7"), now - c.age});
    const std::string target = "/stream/" + ticket;
    std::optional<PendingShare> admitted;
    EXPECT_EQ(check_stream_handshake({host, kOrigin, target}, kPort, kOrigin, pending, admitted, now), c.first);
    EXPECT_TRUE(pending.entries.empty()) << "a looked-up ticket is spent, valid or not";
    // The second try uses the same time and headers, so only the missing entry can turn it away.
    // For an expired ticket this shows that the failed first lookup removed it too.
    std::optional<PendingShare> again;
    EXPECT_EQ(check_stream_handshake({host, kOrigin, target}, kPort, kOrigin, pending, again, now),
              HandshakeVerdict::NotFound);
  }
}

TEST(RegisterShare, PurgesEveryTicketSixtySecondsOldOrOlder) {
  CaptureService service{std::make_shared<PendingShares>(), kPort};
  // register_share takes no time, so the ages are counted from just before the call. The entry at
  // exactly 60 s can only get older by then, while the one at 59.9 s has 100 ms to spare.
  const auto now = Clock::now();
  service.pending_shares->entries.emplace("old", PendingShare{request_for("screen:1"), now - seconds(61)});
  service.pending_shares->entries.emplace("just-old", PendingShare{request_for("screen:1"), now - seconds(60)});
  service.pending_shares->entries.emplace("young", PendingShare{request_for("screen:1"), now - milliseconds(59900)});
  // An entry dated in the future isn't expired, so the purge has to keep it.
  service.pending_shares->entries.emplace("later", PendingShare{request_for("screen:1"), now + seconds(30)});

  const StreamTicket ticket = register_share(service, request_for("window:9"));

  auto& entries = service.pending_shares->entries;
  EXPECT_EQ(entries.count("old"), 0u);
  EXPECT_EQ(entries.count("just-old"), 0u);
  EXPECT_EQ(entries.count("young"), 1u);
  EXPECT_EQ(entries.count("later"), 1u);
  // This has to stop the test when the entry is missing, as at() below would throw.
  ASSERT_EQ(entries.count(ticket), 1u);
  EXPECT_EQ(entries.at(ticket).request.source_id, "window:9");
}

}  // namespace
}  // namespace tessaron::capture
