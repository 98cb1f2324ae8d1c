#include "shell/instance_lock.h"

#include <algorithm>

#include "core/decimal.h"
#include "core/env.h"
#include "core/utf8.h"

namespace tessaron {

std::optional<std::uint16_t> parse_instance_port(std::string_view text) {
  return parse_decimal_as<std::uint16_t>(text);
}

std::uint16_t instance_port() {
  auto text = env_text("TESSARON_INSTANCE_PORT");
  if (!text) return kDefaultInstancePort;
  // A value that doesn't parse, such as 70000, falls back to the default instead of failing.
  return parse_instance_port(*text).value_or(kDefaultInstancePort);
}

bool has_hidden_flag(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (arg == "--hidden") return true;
  return false;
}

std::string deep_link_argument(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (arg.starts_with("tessaron:")) return arg;
  return "";
}

std::string_view instance_command_name(InstanceCommand command) {
  return command == InstanceCommand::Ping ? "ping" : "show";
}

namespace {

// A byte that would end the line early or make it read as something else.
bool is_control_but_tab(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

}  // namespace

std::string instance_request_line(InstanceCommand command, std::string_view deep_link) {
  const std::string_view name = instance_command_name(command);
  if (!utf8::is_valid(deep_link) || std::ranges::any_of(deep_link, is_control_but_tab)) deep_link = {};
  deep_link = utf8::trim_white_space(deep_link);
  // Tag, two TABs and the line feed.
  if (kInstanceTag.size() + name.size() + deep_link.size() + 3 > kMaxInstanceLine) deep_link = {};
  std::string line(kInstanceTag);
  line += '\t';
  line += name;
  line += '\t';
  line += deep_link;
  line += '\n';
  return line;
}

std::optional<InstanceRequest> parse_instance_request(std::string_view line) {
  line = utf8::trim_white_space(line.substr(0, line.find('\n')));
  std::size_t tab = line.find('\t');
  if (line.substr(0, tab) != kInstanceTag) return std::nullopt;
  InstanceRequest request;
  if (tab == std::string_view::npos) return request;
  std::string_view after = line.substr(tab + 1);
  std::size_t tab2 = after.find('\t');
  request.command = std::string(after.substr(0, tab2));
  if (tab2 != std::string_view::npos) {
    std::string_view rest = utf8::trim_white_space(after.substr(tab2 + 1));
    if (!rest.empty()) request.deep_link = std::string(rest);
  }
  return request;
}

bool signal_running_instance(const std::vector<std::string>& args) {
  if (env_flag_is_one("TESSARON_ALLOW_MULTIPLE")) return false;
  return signal_instance_at(instance_port(), has_hidden_flag(args) ? InstanceCommand::Ping : InstanceCommand::Show,
                            deep_link_argument(args));
}

bool start_instance_server(EventProxy proxy) {
  return start_instance_server_at(instance_port(), std::move(proxy)).ok();
}

}  // namespace tessaron
