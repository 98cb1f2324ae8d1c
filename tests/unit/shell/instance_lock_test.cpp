#include "shell/instance_lock.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tessaron {
namespace {

TEST(InstanceLock, PortFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  };
  const Case cases[] = {
      {std::nullopt, 38917},
      {"+38920", 38920},
      {"38920", 38920},
      {"0", 0},
      {"00080", 80},
      {"65535", 65535},
      {"65536", 38917},
      {"-1", 38917},
      {"", 38917},
      {"+", 38917},
      {"389x", 38917},
      {" 80", 38917},
      {"80 ", 38917},
      {"++80", 38917},
      {"99999999999999999999", 38917},
      {std::string("\xff\x38"), 38917},
  };
  for (const Case& c : cases) {
    if (c.value) ::setenv("TESSARON_INSTANCE_PORT", c.value->c_str(), 1);
    else ::unsetenv("TESSARON_INSTANCE_PORT");
    EXPECT_EQ(instance_port(), c.port) << c.value.value_or("(unset)");
  }
  ::unsetenv("TESSARON_INSTANCE_PORT");
}

TEST(InstanceLock, CommandAndDeepLinkFromTheArguments) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
    std::string link;
  };
  const Case cases[] = {
      {{}, false, ""},
      {{"--hidden"}, true, ""},
      {{"--Hidden", "--hidden=1", " --hidden"}, false, ""},
      {{"Tessaron:channels/1", "tessaron://channels/2", "tessaron:x"}, false, "tessaron://channels/2"},
      {{"--hidden", "tessaron://invite/abc"}, true, "tessaron://invite/abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_hidden_flag(c.args), c.hidden);
    EXPECT_EQ(deep_link_argument(c.args), c.link);
  }
  EXPECT_EQ(instance_request_line("ping", "tessaron://x"), "tessaron-native/1\tping\ttessaron://x\n");
  EXPECT_EQ(instance_request_line("show", ""), "tessaron-native/1\tshow\t\n");
}

TEST(InstanceLock, RequestLinesAsTheServerReadsThem) {
  struct Case {
    std::string line;
    std::optional<InstanceRequest> request;
  };
  const Case cases[] = {
      {"tessaron-native/1\n", InstanceRequest{"", std::nullopt}},
      {"tessaron-native/1\tshow\n", InstanceRequest{"show", std::nullopt}},
      {"tessaron-native/1\tshow\t\n", InstanceRequest{"show", std::nullopt}},
      {"tessaron-native/1\tshow\t  tessaron://a  \n", InstanceRequest{"show", "tessaron://a"}},
      {"tessaron-native/1\tshow\ttessaron://a\tb\n", InstanceRequest{"show", "tessaron://a\tb"}},
      {"tessaron-native/1\tping\ttessaron://a\n", InstanceRequest{"ping", "tessaron://a"}},
      {"  tessaron-native/1\tshow\r\n", InstanceRequest{"show", std::nullopt}},
      {"tessaron-native/1\tShow\n", InstanceRequest{"Show", std::nullopt}},
      {"tessaron-native/2\tshow\n", std::nullopt},
      {"tessaron-native/1 \tshow\n", std::nullopt},
      {"TESSARON-NATIVE/1\tshow\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_instance_request(c.line), c.request) << c.line;
}

}  // namespace
}  // namespace tessaron
