// The stream service's admission rule on any Host, Origin and target: only
// the exact loopback Host, the configured Origin and the live ticket's path
// get in, and a refusal for Host or Origin never uses the ticket up.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/service.h"

namespace {

using namespace tessaron::capture;

constexpr std::uint16_t kPort = 41234;
constexpr std::string_view kOrigin = "https://app.tessaron.chat";
constexpr std::string_view kTicket = "0123456789abcdef0123456789abcdef0123456789abcdef";

void require(bool condition) {
  if (!condition) abort();
}

// Splits at the first `sep`; none for a field the input leaves out.
std::optional<std::string_view> take_field(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  const auto sep = rest.find('\n');
  const std::string_view field = rest.substr(0, sep);
  rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
  if (field == "-") return std::nullopt;
  return field;
}

}  // namespace

// Input: one byte of ticket age in seconds, then "host\norigin\ntarget"
// ("-" for a missing field).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto age = std::chrono::seconds(data[0] % 121);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  HandshakeRequest request;
  request.host = take_field(rest);
  request.origin = take_field(rest);
  request.target = rest;

  const auto registered = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  PendingShares pending;
  pending.entries.emplace(std::string(kTicket), PendingShare{ShareRequest{"screen:0"}, registered});
  std::optional<PendingShare> admitted;
  const auto verdict = check_stream_handshake(request, kPort, kOrigin, pending, admitted, registered + age);

  const std::string port = std::to_string(kPort);
  const bool host_ok = request.host && (*request.host == "127.0.0.1:" + port || *request.host == "localhost:" + port);
  const bool origin_ok = request.origin == kOrigin;
  const std::string_view path = request.target.substr(0, request.target.find('?'));
  const bool names_ticket = path == "/stream/" + std::string(kTicket);
  const bool live = age < kTicketLifetime;

  if (!host_ok || !origin_ok) {
    require(verdict == HandshakeVerdict::Forbidden && pending.entries.size() == 1);
  } else if (names_ticket && live) {
    require(verdict == HandshakeVerdict::Admit && admitted && admitted->request.source_id == "screen:0");
  } else {
    require(verdict == HandshakeVerdict::NotFound);
  }
  if (verdict != HandshakeVerdict::Admit) require(!admitted);
  require(pending.entries.empty() == (host_ok && origin_ok && names_ticket));
  return 0;
}
