#pragma once
// An HTTP/1.1 server for tests, on 127.0.0.1 with a port chosen by the
// system. It answers each request with the next scripted reply, records
// every request, and closes each connection after its answer. With TLS it
// serves a self-signed certificate made when the server starts.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs.h"

namespace tessaron::test {

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string body;
  // Content-Length is added unless `headers` has one (any letter case).
  // Send the head and only this many body bytes, then close.
  std::optional<std::size_t> cut_after;
  // Read the request and answer nothing; the connection stays open until
  // the server stops, so the client runs into its read time-out.
  bool silent = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpFixture {
 public:
  enum class Transport { Plain, Tls };

  // Starts listening and serving at once. Fails the test (and throws) when
  // the socket or the certificate can't be made.
  explicit HttpFixture(Transport transport = Transport::Plain);
  ~HttpFixture();  // stops the server and closes every connection
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https), without a trailing slash.
  std::string origin() const;
  std::string url(std::string_view path) const;  // origin() + path

  // Replies are used in the order pushed; when none is queued the handler
  // answers (by default: 404 with an empty body).
  void push_reply(HttpReply reply);
  void set_handler(std::function<HttpReply(const RecordedRequest&)> handler);

  // Every request read so far, in order (also those answered silently).
  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far (a refused TLS handshake counts too).
  std::size_t connections() const;

  // The PEM certificate the TLS server presents (empty path when plain):
  // trust it to reach the server, leave it out to see the refusal.
  const fs::path& certificate_file() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A 127.0.0.1 port on which nothing listens (bound, then closed), for
// "connection refused".
std::uint16_t unused_local_port();

}  // namespace tessaron::test
