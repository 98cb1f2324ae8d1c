#pragma once
// The one HTTP client of the program (reports, games list, connectivity
// check, updates). Every request carries kUserAgent, verifies TLS against
// the system's trust store, and follows no redirect: a 3xx answer comes
// back as the response. A Client is used by one thread at a time; several
// clients may run on several threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "core/result.h"

namespace tessaron::http {

struct Header {
  std::string name;
  std::string value;
};

enum class Method { Get, Head, Post };

// "bytes=first-" or "bytes=first-last" (inclusive, as HTTP counts).
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;  // names and values must not hold CR or LF
  std::string body;             // sent for Post only, unchanged
  std::optional<ByteRange> range;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final answer, in the order received
  std::string body;             // empty in streaming mode
  bool stopped = false;         // a streaming handler ended the transfer

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10000};  // TCP connect and TLS handshake
  // No byte sent or received for this long, once connected, ends the
  // request (checked about once a second).
  std::chrono::milliseconds read_timeout{15000};
  std::uint64_t max_body_bytes = 16u << 20;  // a longer body fails the request
  // Trust anchors (PEM) in place of the system's, for tests against a
  // local TLS server.
  std::optional<fs::path> ca_file;
};

// Streaming mode: `on_head` sees status and headers before any body byte,
// `on_body` gets the body in chunks. Either returning false stops the
// transfer; the call then succeeds with `stopped` set.
struct StreamHandlers {
  std::function<bool(const Response& head)> on_head;
  std::function<bool(std::string_view chunk)> on_body;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocks until the whole answer is in. Fails with an English sentence
  // that carries curl's reason: no connection, time-out, TLS refusal, a cut
  // transfer, a body over the limit.
  Result<Response> send(const Request& request);

  // Same, with the body handed to `handlers` instead of kept.
  Result<Response> send_streaming(const Request& request, const StreamHandlers& handlers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaron::http
