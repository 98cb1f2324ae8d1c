#pragma once
// The single-instance lock: one text line over TCP on 127.0.0.1. A new
// process asks a running one to come forward (maybe with a deep link); the
// running one listens on its "single-instance" thread and posts Show.
// Whoever holds the port is the running instance. Both sides talk only to a
// peer that belongs to the same user.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/event_proxy.h"

namespace tessaron {

inline constexpr std::uint16_t kDefaultInstancePort = 38917;
inline constexpr std::string_view kInstanceTag = "tessaron-native/1";
inline constexpr std::string_view kInstanceReply = "tessaron-native/1 ok\n";
// A request or a reply is one short line; the client leaves out a deep link
// that would make its line longer.
inline constexpr std::size_t kMaxInstanceLine = 4096;

struct InstanceServerOptions {
  // How long one connection may take to send its line.
  std::chrono::milliseconds line_timeout{2000};
  // Connections served at once; a new one beyond them pushes out the oldest.
  std::size_t max_connections = 16;
};

// The port from TESSARON_INSTANCE_PORT: an optional "+", then decimal digits
// up to 65535; anything else (or nothing) gives 38917.
std::uint16_t instance_port();
std::optional<std::uint16_t> parse_instance_port(std::string_view text);

// `args` are the command-line arguments after the program path.
bool has_hidden_flag(const std::vector<std::string>& args);
// The first argument that begins with "tessaron:", or "".
std::string deep_link_argument(const std::vector<std::string>& args);

// What a new process asks of the running one: come forward, or only
// confirm that it runs ("--hidden").
enum class InstanceCommand : std::uint8_t { Show, Ping };
std::string_view instance_command_name(InstanceCommand command);

// "tessaron-native/1<TAB>show|ping<TAB>deep link<LF>", the link trimmed of
// white space. The link is left out when it isn't UTF-8, holds a control
// character other than TAB (it would end the line or change it) or would
// make the line pass kMaxInstanceLine, so the line always reads back as the
// request written.
std::string instance_request_line(InstanceCommand command, std::string_view deep_link);

// A request line as the server reads it: up to its first LF, white space
// trimmed, split at TAB into at most three fields. None when the tag isn't
// ours.
struct InstanceRequest {
  std::string command;                   // "" when absent
  std::optional<std::string> deep_link;  // trimmed; none when absent or empty
  bool operator==(const InstanceRequest&) const = default;
};
std::optional<InstanceRequest> parse_instance_request(std::string_view line);

// True when a running instance confirmed: sends "ping" with "--hidden",
// else "show", with the deep link. Skips everything (false) when
// TESSARON_ALLOW_MULTIPLE is on. Blocks up to 400 ms to connect and 2 s for
// the answer. Never logs.
bool signal_running_instance(const std::vector<std::string>& args);

// The client's exchange against `port`, for tests and the call above.
bool signal_instance_at(std::uint16_t port, InstanceCommand command, std::string_view deep_link);

// Binds 127.0.0.1 at instance_port() and starts the detached
// "single-instance" thread; false when the port can't be bound or the
// thread can't start (the port is then closed again).
bool start_instance_server(EventProxy proxy);

// The same on `port` (0: a port the system picks); answers the bound port.
// The thread serves every connection at once, each against its own
// deadline, so a peer that stalls holds up nobody. A line that passes
// kMaxInstanceLine is answered when its tag and command are ours (its deep
// link is dropped), else dropped.
Result<std::uint16_t> start_instance_server_at(std::uint16_t port, EventProxy proxy,
                                               InstanceServerOptions options = {});

}  // namespace tessaron
