/*
 * Runs one connection as a loop that reads a frame, acts on its opcode and writes the reply, all
 * on the calling thread. A valid handshake stores the client id that command() depends on; an
 * accepted SET_ACTIVITY then passes its activity through the sanitiser to the callback, and back
 * to the client in the reply. A false return from step() ends the loop, whether a read, a write or
 * the frame itself was the cause, and run() then clears an activity still shown.
 */
#include "core/rpc/session.h"

#include "core/rpc/fields.h"
#include "core/rpc/sanitizer.h"

namespace tessaron {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kInvalidClient = 4000;
constexpr std::uint32_t kRateLimited = 4000;
constexpr std::uint32_t kUnsupported = 4006;
constexpr const char* kRateLimitedText = "Rate limited: one activity update a second";
constexpr const char* kUnsupportedText = "Tessaron only accepts SET_ACTIVITY";

using rpc_fields::member;
using rpc_fields::non_negative_integer;

// The handshake's client id, or none when the handshake must be refused.
std::optional<std::string> handshake_client_id(const Json& body) {
  const Json* id = member(body, "client_id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  const std::string& text = id->get_ref<const std::string&>();
  // The id is checked as text and never converted to a number: 20 digits can exceed 64 bits, and
  // leading zeros count as digits.
  if (text.size() < 17 || text.size() > 20) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Only a "v" that is a non-negative integer other than 1 refuses.
  if (auto v = non_negative_integer(member(body, "v")); v && *v != 1) return std::nullopt;
  return text;
}

// Holds references to the stream, id, callback and clock of its caller, so it must not outlive the
// call that made it.
class Connection {
 public:
  // Starting last_update_ five seconds back lets the first activity through the one-second limit
  // at once.
  Connection(RpcStream& stream, const std::string& socket_id, const RpcCallback& callback, const MonotonicClock& clock)
      : stream_(stream),
        socket_id_(socket_id),
        callback_(callback),
        clock_(clock),
        last_update_(clock() - std::chrono::seconds(5)) {}

  void run() {
    while (step()) {
    }
    // Covers every way the loop can end. The report carries the latest client id and pid, and no
    // activity, which clears it.
    if (had_activity_ && client_id_) callback_(RpcActivityUpdate{socket_id_, *client_id_, pid_, std::nullopt});
  }

 private:
  // One frame; false once the connection ends.
  bool step() {
    auto frame = read_rpc_frame(stream_);
    if (!frame) return false;
    switch (frame->opcode) {
      // Answered before a handshake too, with the client's body sent back unchanged.
      case static_cast<std::uint32_t>(RpcOpcode::Ping): return send(RpcOpcode::Pong, frame->body);
      case static_cast<std::uint32_t>(RpcOpcode::Handshake):
        if (auto id = handshake_client_id(frame->body)) {
          // A later handshake replaces the id but keeps the pid, the activity flag and the rate
          // limit, so it doesn't win a client an extra update.
          client_id_ = std::move(*id);
          return send(RpcOpcode::Frame, ready_dispatch());
        }
        (void)send(RpcOpcode::Close, Json{{"code", kInvalidClient}, {"message", "Invalid client ID"}});
        return false;
      // The test keeps command() from dereferencing an empty client_id_; without a handshake the
      // result is false and the connection ends.
      case static_cast<std::uint32_t>(RpcOpcode::Frame): return client_id_ && command(frame->body);
      default: return false;
    }
  }

  bool command(const Json& body) {
    const Json* cmd_value = member(body, "cmd");
    // A missing or non-text "cmd" becomes empty and gets the unsupported reply, not a disconnect.
    const std::string cmd = cmd_value != nullptr && cmd_value->is_string() ? cmd_value->get<std::string>() : "";
    std::optional<Json> nonce;
    // Kept as JSON of any kind, because it is only echoed for the client to match replies to its
    // requests.
    if (const Json* n = member(body, "nonce")) nonce = *n;

    // Answered ahead of the clock check, so an unsupported command doesn't use up the client's
    // update for that second.
    if (cmd != "SET_ACTIVITY")
      return send(RpcOpcode::Frame, rpc_error_reply(cmd, nonce, kUnsupported, kUnsupportedText));

    // A refusal leaves last_update_ alone: 0.5 s after an accepted update the next is refused, and
    // a retry at 1 s passes. A clock reading before last_update_ is refused as well.
    const Clock::time_point now = clock_();
    if (now < last_update_ || now - last_update_ < std::chrono::seconds(1))
      return send(RpcOpcode::Frame, rpc_error_reply(cmd, nonce, kRateLimited, kRateLimitedText));
    last_update_ = clock_();

    // Stays empty when "args" or "activity" is missing, null or not an object; each of these
    // clears the activity.
    std::optional<Json> activity;
    if (const Json* args = member(body, "args"); args != nullptr && args->is_object()) {
      // A pid outside 32 bits names no process of ours; it counts as absent.
      if (auto pid = non_negative_integer(member(*args, "pid")); pid && *pid <= UINT32_MAX)
        pid_ = static_cast<std::uint32_t>(*pid);
      if (const Json* a = member(*args, "activity"); a != nullptr && !a->is_null())
        activity = sanitize_activity(*a, *client_id_);
    }
    // A clearing update resets this, so run() doesn't report the same clearing again.
    had_activity_ = activity.has_value();
    // The activity is copied into the update here, as the reply below moves it away; the callback
    // has to come first.
    callback_(RpcActivityUpdate{socket_id_, *client_id_, pid_, activity});

    Json reply = Json::object();
    reply["cmd"] = "SET_ACTIVITY";
    // The client gets the sanitised form back, so it can see what was kept.
    reply["data"] = activity ? std::move(*activity) : Json(nullptr);
    reply["evt"] = nullptr;
    reply["nonce"] = nonce ? std::move(*nonce) : Json(nullptr);
    return send(RpcOpcode::Frame, reply);
  }

  bool send(RpcOpcode opcode, const Json& body) { return stream_.write_all(encode_rpc_frame(opcode, body)); }

  RpcStream& stream_;
  const std::string& socket_id_;
  const RpcCallback& callback_;
  const MonotonicClock& clock_;
  Clock::time_point last_update_;
  std::optional<std::string> client_id_;
  std::optional<std::uint32_t> pid_;
  bool had_activity_ = false;
};

}  // namespace

Json ready_dispatch() {
  Json user = Json::object();
  user["avatar"] = nullptr;
  user["bot"] = false;
  user["discriminator"] = "0";
  user["flags"] = 0;
  user["global_name"] = "Tessaron";
  user["id"] = "1187342096513470826";
  user["premium_type"] = 0;
  user["username"] = "tessaron";
  Json config = Json::object();
  config["api_endpoint"] = "//tessaron.chat/api";
  config["cdn_host"] = "cdn.tessaron.chat";
  config["environment"] = "production";
  Json data = Json::object();
  data["config"] = std::move(config);
  data["user"] = std::move(user);
  // The same version that handshake_client_id accepts as "v".
  data["v"] = 1;
  Json ready = Json::object();
  ready["cmd"] = "DISPATCH";
  ready["data"] = std::move(data);
  ready["evt"] = "READY";
  ready["nonce"] = nullptr;
  return ready;
}

Json rpc_error_reply(std::string_view cmd, const std::optional<Json>& nonce, std::uint32_t code,
                     std::string_view message) {
  Json reply = Json::object();
  reply["cmd"] = std::string(cmd);
  reply["data"] = Json{{"code", code}, {"message", std::string(message)}};
  // Sets the reply apart from a successful one, whose "evt" is null.
  reply["evt"] = "ERROR";
  reply["nonce"] = nonce.value_or(Json(nullptr));
  return reply;
}

void serve_rpc_connection(RpcStream& stream, const std::string& socket_id,
                          const std::shared_ptr<const RpcCallback>& callback, const MonotonicClock& clock) {
  // The callback pointer must not be null, as it is dereferenced here. The temporary Connection
  // lives until run() returns.
  Connection(stream, socket_id, *callback, clock).run();
}

}  // namespace tessaron
