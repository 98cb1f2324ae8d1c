/*
 * Covers how a second start of the program finds and talks to the first: the port from the
 * environment, the command and link from the arguments, and the single text line that carries
 * them. Client and server share that line format, so instance_request_line and
 * parse_instance_request are tested apart and then as a round trip. The line is tab-separated
 * (protocol tag, command, link) and ends at its first line feed, which is why the writer has to
 * leave out links that contain one.
 */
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
  // Only a whole decimal number from 0 to 65535 with at most one leading plus is taken; anything
  // else gives 38917. So "00080" is 80 and "0" stays 0, while "65536" is out of range and " 80"
  // has a stray space.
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
    // An unset variable and an empty one are separate cases, though both give the default port.
    // The variable is process-wide, so it is removed again after the loop.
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
  EXPECT_EQ(instance_request_line(InstanceCommand::Ping, "tessaron://x"), "tessaron-native/1\tping\ttessaron://x\n");
  EXPECT_EQ(instance_request_line(InstanceCommand::Show, ""), "tessaron-native/1\tshow\t\n");
}

TEST(InstanceLock, RequestLinesAsTheServerReadsThem) {
  struct Case {
    std::string line;
    std::optional<InstanceRequest> request;
  };
  // The tag must match exactly, but the command is returned as written, even "Show" or an empty
  // one. Spaces around the link are trimmed, while a tab inside it stays, since only the first two
  // tabs separate fields.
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
      // The line ends at its first line feed, as the server reads it.
      {"tessaron-native/1\tshow\ttessaron://a\nb\n", InstanceRequest{"show", "tessaron://a"}},
      {"tessaron-native/1\n\tshow\ttessaron://a\n", InstanceRequest{"", std::nullopt}},
      {"\ntessaron-native/1\tshow\n", std::nullopt},
      // A fuzzer's find: a command with a zero byte and line feeds before an
      // over-long link.
      {std::string("tessaron-native/1\tsh\x83\x9a\0\n\0\0\n\n\x01\x02\x03\n\n\x04\x05\n\n\n\t", 39) +
           std::string(4057, 'l'),
       InstanceRequest{std::string("sh\x83\x9a\0", 5), std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_instance_request(c.line), c.request) << c.line;
}

TEST(InstanceLock, TheClientsLineReadsBackAsTheRequestItWrote) {
  // A link from the command line can hold anything; one that would make the
  // line read as another request is left out, as an over-long one is.
  struct Case {
    std::string link;
    std::optional<std::string> sent;
  };
  // The prefix has 20 characters, so this link is 40 below kMaxInstanceLine, which leaves room for
  // the tag and command. Adding 100 more puts it 60 above the limit, and the link is dropped.
  const std::string fits = "tessaron://channels/" + std::string(kMaxInstanceLine - 60, '7');
  const Case cases[] = {
      {"tessaron://a", "tessaron://a"},
      {"tessaron://a\tb", "tessaron://a\tb"},
      {"  tessaron://a\t ", "tessaron://a"},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {fits, fits},
      {fits + std::string(100, '7'), std::nullopt},
      {"tessaron://a\nb", std::nullopt},
      {"tessaron://a\n", std::nullopt},
      {"tessaron://a\rb", std::nullopt},
      {std::string("tessaron://a\0b", 14), std::nullopt},
      {"tessaron://a\x1b[2J", std::nullopt},
      {"tessaron://a\x7f", std::nullopt},
      {"tessaron://\xff", std::nullopt},
      {"tessaron://caf\xc3\xa9", "tessaron://caf\xc3\xa9"},
  };
  for (const InstanceCommand command : {InstanceCommand::Show, InstanceCommand::Ping}) {
    for (const Case& c : cases) {
      const std::string line = instance_request_line(command, c.link);
      // The one line feed is the last character, so no link can end the line early or start a
      // second one.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << c.link;
      // Even when the link is left out, the command must still arrive.
      EXPECT_EQ(parse_instance_request(line), (InstanceRequest{std::string(instance_command_name(command)), c.sent}))
          << c.link;
    }
  }
}

}  // namespace
}  // namespace tessaron
