#pragma once
// The screen-share stream service: a WebSocket listener on 127.0.0.1 with a
// port the system picks, and the map of one-time tickets under which the
// shell registers what a stream is to deliver. The page opens
// ws://127.0.0.1:<port>/stream/<ticket>; the handshake admits it only with
// the right Host and Origin and a live ticket. Started once and never
// stopped; it shares nothing with the shell but the ticket map and the port.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "capture/audio_source.h"
#include "capture/source.h"
#include "capture/websocket.h"
#include "core/result.h"

namespace tessaron::capture {

// What one stream is to deliver.
struct ShareRequest {
  std::string source_id;         // "screen:<n>" or "window:<n>"
  std::uint32_t max_width = 0;   // max_height * 16 / 9
  std::uint32_t max_height = 0;  // 360..2160
  std::uint32_t fps = 30;        // 5..60
  std::uint8_t jpeg_quality = 85;
  bool audio = false;
};

// 48 lowercase hexadecimal digits of 24 random bytes.
using StreamTicket = std::string;

struct PendingShare {
  ShareRequest request;
  std::chrono::steady_clock::time_point registered_at;
};

// The ticket map, shared by the shell and the service's threads under its one mutex.
struct PendingShares {
  std::mutex mutex;
  std::unordered_map<std::string, PendingShare> entries;  // guarded by mutex
};

// How long a registered ticket admits a connection.
inline constexpr std::chrono::seconds kTicketLifetime{60};

// Connections whose request is still coming in; a new one beyond them
// pushes out the oldest. The page opens one stream at a time.
inline constexpr std::size_t kMaxPendingHandshakes = 16;
// The most an HTTP request may send before its end.
inline constexpr std::size_t kMaxRequestHead = 8192;

// Where the stream takes its pictures and sound from.
struct StreamBackends {
  std::shared_ptr<CaptureBackend> capture;
  std::shared_ptr<AudioBackend> audio;  // may be null: streams go without sound
};

// What the shell keeps of a started service.
struct CaptureService {
  std::shared_ptr<PendingShares> pending_shares;
  std::uint16_t port = 0;
};

// Binds 127.0.0.1 port 0 and starts the detached accept thread
// "capture-service". `allowed_origin` is the only Origin a handshake may
// carry. Fails with a sentence when the listener or the thread can't be
// had; nothing is left behind then. A client whose "capture-client" thread
// can't start is hung up on, and so is a peer of another user, at once.
// `limits` are for tests.
Result<CaptureService> start_capture_service(std::string allowed_origin, StreamBackends backends,
                                             WebSocketLimits limits = {});
// The same with this platform's sources (X11 and PulseAudio).
Result<CaptureService> start_capture_service(std::string allowed_origin);

// Registers `request` under a new ticket, first purging expired ones.
// Called on the UI thread; takes the map's lock briefly. Never fails.
StreamTicket register_share(const CaptureService& service, ShareRequest request);

// 48 lowercase hexadecimal digits from 24 bytes of the system's random
// source; never all zeros. Aborts the process when the system has no randomness.
StreamTicket new_stream_ticket();

// Removes every entry registered kTicketLifetime or longer before `now` (in
// whole seconds; an entry registered after `now` stays). Expects the lock held.
void purge_expired_shares(std::unordered_map<std::string, PendingShare>& entries,
                          std::chrono::steady_clock::time_point now);

// Removes and answers the entry with exactly `ticket`. Expects the lock held.
std::optional<PendingShare> take_pending_share(std::unordered_map<std::string, PendingShare>& entries,
                                               std::string_view ticket);

// The admission rule: Host must be "127.0.0.1:<port>" or "localhost:<port>"
// and Origin exactly `allowed_origin` (else Forbidden, and no ticket is
// looked at); the path must be "/stream/<ticket>" with a ticket that is
// registered and younger than kTicketLifetime (else NotFound). A ticket that
// is looked up is used up, whatever the outcome. On Admit, `admitted` holds
// the share. Takes the map's lock.
HandshakeVerdict check_stream_handshake(const HandshakeRequest& request, std::uint16_t port,
                                        std::string_view allowed_origin, PendingShares& pending,
                                        std::optional<PendingShare>& admitted,
                                        std::chrono::steady_clock::time_point now);

}  // namespace tessaron::capture
