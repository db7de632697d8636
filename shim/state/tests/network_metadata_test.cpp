#include "shim/state/network_metadata.hpp"

#include <gtest/gtest.h>

namespace kelvo::shim::state {
namespace {

TEST(NetworkMetadata, WritesTwoLinesWithoutVethsAndNoFinalNewline) {
  auto text = format_network_metadata("/var/run/netns/cni-1", "tap0", {});
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "netns=/var/run/netns/cni-1\ntap=tap0");

  const std::vector<std::string> veths{"veth1", "veth2"};
  text = format_network_metadata("/var/run/netns/cni-1", "tap0", veths);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "netns=/var/run/netns/cni-1\ntap=tap0\nhostveth=veth1\nhostveth=veth2");
  EXPECT_EQ(parse_network_metadata(*text),
            (NetworkMetadata{"/var/run/netns/cni-1", "tap0", {"veth1", "veth2"}, false}));
}

TEST(NetworkMetadata, WritesAnInvalidUtf8PathWithReplacementCharacters) {
  auto text = format_network_metadata("/run/netns/\xff", "tap0", {});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "netns=/run/netns/\xef\xbf\xbd\ntap=tap0");
}

TEST(NetworkMetadata, RefusesValuesThatWouldReadBackAsOtherLines) {
  const std::vector<std::string> injected_veth{"veth1\nconntrack_limit=1"};
  EXPECT_FALSE(format_network_metadata("/run/netns/x\nhostveth=eth0", "tap0", {}));
  EXPECT_FALSE(format_network_metadata("/run/netns/x", "tap0\r", {}));
  auto text = format_network_metadata("/run/netns/x", "tap0", injected_veth);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "network metadata: host veth name holds a line break");
}

TEST(NetworkMetadata, ReadsTheRecordByLinePrefix) {
  struct Case {
    std::string_view name;
    std::string_view text;
    NetworkMetadata expected;
  };
  const std::vector<Case> cases{
      {"clean", "netns=/n\ntap=t\nhostveth=v1", {"/n", "t", {"v1"}, false}},
      {"final newline", "netns=/n\ntap=t\n", {"/n", "t", {}, false}},
      {"crlf", "netns=/n\r\ntap=t\r\nhostveth=v1\r\n", {"/n", "t", {"v1"}, false}},
      {"only one cr dropped", "tap=t\r\r\n", {std::nullopt, "t\r", {}, false}},
      {"cr of a last line without newline kept", "tap=t\r", {std::nullopt, "t\r", {}, false}},
      {"last netns and tap win", "netns=/a\ntap=t1\nnetns=/b\ntap=t2", {"/b", "t2", {}, false}},
      {"veths in file order with duplicates",
       "hostveth=b\nhostveth=a\nhostveth=b",
       {std::nullopt, std::nullopt, {"b", "a", "b"}, false}},
      {"conntrack_limit with a value", "netns=/n\nconntrack_limit=65536", {"/n", std::nullopt, {}, true}},
      {"conntrack_limit zero", "conntrack_limit=0", {std::nullopt, std::nullopt, {}, true}},
      {"conntrack_limit empty", "conntrack_limit=", {std::nullopt, std::nullopt, {}, true}},
      {"values kept as they stand", "netns= /n \ntap=\nhostveth=", {" /n ", "", {""}, false}},
      {"other lines ignored",
       "\n\nfoo=bar\nnetns\n# tap=x\n TAP=y\nTap=z\nconntrack_limit\ntap=t",
       {std::nullopt, "t", {}, false}},
      {"empty", "", {}},
  };
  for (const auto& [name, text, expected] : cases) EXPECT_EQ(parse_network_metadata(text), expected) << name;
}

}  // namespace
}  // namespace kelvo::shim::state
