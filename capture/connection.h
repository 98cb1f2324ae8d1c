#pragma once
// One stream connection from the handshake to the end: the stream limit,
// finding the source, starting the sound capture and the grabber, and the
// send loop that moves the queue's messages to the page.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/service.h"
#include "capture/stream.h"
#include "capture/websocket.h"
#include "core/fs.h"

namespace tessaron::capture {

// What every connection thread gets from the service.
struct StreamContext {
  std::string allowed_origin;
  std::shared_ptr<PendingShares> pending_shares;
  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<unsigned>> active_streams;
  StreamBackends backends;
  std::shared_ptr<StreamClock> clock;
  WebSocketLimits limits;
};

// How many streams may run at once.
inline constexpr unsigned kMaxStreams = 2;

// Body of each "capture-client" thread: the handshake, then the stream.
// `received` is what the client has sent so far (its whole request).
void serve_stream_client(ScopedFd socket, std::string_view received, const StreamContext& context);

// The stream on an admitted connection; returns when it has ended. When the
// "capture" grabber thread can't start, that is logged and the stream sends
// no picture. The grabber holds `held_until_ended` until it is done.
void run_stream(StreamTransport& transport, const ShareRequest& request, const StreamContext& context,
                std::shared_ptr<void> held_until_ended);

}  // namespace tessaron::capture
