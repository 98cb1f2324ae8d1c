#pragma once
// A raw rich-presence client over a connected socket: frames out, frames in.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "core/fs.h"
#include "core/rpc/frame.h"
#include "core/rpc/socket_server.h"

namespace tessaron::test {

struct Reply {
  std::uint32_t opcode = 0;
  std::string body;  // compact JSON text
  bool operator==(const Reply&) const = default;
};

inline std::string frame_bytes(std::uint32_t opcode, const std::string& body) {
  std::string out;
  for (std::uint32_t v : {opcode, static_cast<std::uint32_t>(body.size())})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out + body;
}

class RpcClient {
 public:
  explicit RpcClient(ScopedFd fd) : fd_(std::move(fd)), stream_(socket_rpc_stream(fd_.get())) {}

  // A client of the server listening on `path`; invalid when connecting fails.
  static RpcClient connect_to(const std::string& path) {
    ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.reset();
    return RpcClient(std::move(fd));
  }

  bool connected() const { return fd_.valid(); }
  bool send_raw(const std::string& bytes) { return stream_->write_all(bytes); }
  bool send(std::uint32_t opcode, const std::string& body) { return send_raw(frame_bytes(opcode, body)); }
  bool handshake(const std::string& client_id = "12345678901234567") {
    return send(0, R"({"client_id":")" + client_id + R"(","v":1})");
  }
  // SET_ACTIVITY with `args` (JSON object text) and nonce "n".
  bool set_activity(const std::string& args) {
    return send(1, R"({"cmd":"SET_ACTIVITY","nonce":"n","args":)" + args + "}");
  }

  // The next frame, or none once the server closed the connection.
  std::optional<Reply> read() {
    auto frame = read_rpc_frame(*stream_);
    if (!frame) return std::nullopt;
    return Reply{frame->opcode, json_compact(frame->body)};
  }

  // Stops sending; the server sees the end of the stream.
  void close_write() { ::shutdown(fd_.get(), SHUT_WR); }
  void close() { fd_.reset(); }

 private:
  ScopedFd fd_;
  std::unique_ptr<RpcStream> stream_;
};

inline constexpr const char* kReady =
    R"({"cmd":"DISPATCH","data":{"config":{"api_endpoint":"//tessaron.chat/api","cdn_host":"cdn.tessaron.chat",)"
    R"("environment":"production"},"user":{"avatar":null,"bot":false,"discriminator":"0","flags":0,)"
    R"("global_name":"Tessaron","id":"1187342096513470826","premium_type":0,"username":"tessaron"},"v":1},)"
    R"("evt":"READY","nonce":null})";

}  // namespace tessaron::test
