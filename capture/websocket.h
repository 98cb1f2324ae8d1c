#pragma once
// The server side of one WebSocket connection (RFC 6455) over an accepted
// TCP socket, as the stream needs it. Beast lives behind this header only,
// in websocket_beast.cpp, which is slow to compile and rarely changes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/fs.h"

namespace tessaron::capture {

// What the handshake check sees of the client's HTTP request.
struct HandshakeRequest {
  std::optional<std::string_view> host;    // the "host" field, none when missing
  std::optional<std::string_view> origin;  // the "origin" field, none when missing
  std::string_view target;                 // the request target
};

enum class HandshakeVerdict { Admit, Forbidden, NotFound };

enum class ReadOutcome {
  Nothing,  // no complete message within the wait
  Message,  // a text or binary message (dropped); pings are answered inside
  Closed,   // the page sent a close frame (already answered)
  Failed,   // reset, end of file, protocol or I/O error
};

// An admitted connection. Used by its one connection thread, which also
// drives it: nothing happens on the socket outside these calls.
class StreamTransport {
 public:
  virtual ~StreamTransport() = default;
  virtual bool is_open() = 0;
  // Waits at most `wait` for an incoming message, returning early (with
  // Nothing) when the send under way finishes; a partly received message is
  // kept for the next call. Pings are answered meanwhile.
  virtual ReadOutcome read_once(std::chrono::milliseconds wait) = 0;
  // Starts sending one binary message without waiting for it; the transport
  // keeps the bytes. At most one send is under way: call only when
  // sending() is false.
  virtual void begin_send(std::vector<std::uint8_t> message) = 0;
  // Whether a send is under way.
  virtual bool sending() = 0;
  // How long the send under way has been going (zero when none is).
  virtual std::chrono::steady_clock::duration send_age() = 0;
  // Whether the last finished send failed (the connection is then broken).
  virtual bool send_failed() = 0;
  // Sends one binary message and flushes it, after the one under way.
  // False when it fails or doesn't finish within the stall limit (the
  // socket is closed then).
  virtual bool send_binary(std::span<const std::uint8_t> message) = 0;
  // Starts the closing handshake with a close frame without status code and
  // flushes it; doesn't wait for the page's reply. Errors are ignored.
  virtual void send_close() = 0;
};

struct WebSocketLimits {
  std::chrono::milliseconds handshake{5000};  // for the whole HTTP request
  std::chrono::milliseconds send{5000};       // for the handshake's answer
  // A send that makes no headway for this long means the page is gone: a
  // page that only pauses (a dialog, a busy script) gets far less, and its
  // engine keeps the socket open for as long as it lives.
  std::chrono::milliseconds stall{90000};
};

// Reads the HTTP upgrade request from `socket`, after the bytes already
// `received` from it, asks `check` (which sees the request's Host, Origin
// and target) and answers a bare "HTTP/1.1 403" or "404" on a refusal;
// requests that aren't WebSocket upgrades get the facility's own refusal.
// On admission switches to WebSocket framing and runs `stream` with the
// connection. The socket is closed on return.
void serve_websocket(ScopedFd socket, std::string_view received, const WebSocketLimits& limits,
                     const std::function<HandshakeVerdict(const HandshakeRequest&)>& check,
                     const std::function<void(StreamTransport&)>& stream);

}  // namespace tessaron::capture
