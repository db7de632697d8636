#include "shim/entry/command_line.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include "containerd/types/introspection.pb.h"
#include "shim/entry/info.hpp"

namespace kelvo::shim::entry {
namespace {

TEST(CommandLine, FlagsAndTheActionAsContainerdPassesThem) {
  struct Case {
    std::vector<std::string> args;
    std::string id;
    std::string action;
    bool debug;
  };
  const Case cases[] = {
      {{"-namespace", "k8s.io", "-id", "abc", "start", "extra"}, "abc", "start", false},
      {{"-id", "abc", "--", "start"}, "abc", "start", false},
      {{"-id", "x", "debug"}, "x", "debug", false},  // "debug" here is an action, not the subcommand
      {{"-bundle", "/b", "-publish-binary", "/p", "-id", "abc", "delete"}, "abc", "delete", false},
      {{"-debug=false"}, "", "", false},
      {{"--debug", "--address=/run/c.sock"}, "", "", true},
      {{}, "", "", false},
  };
  for (const auto& c : cases) {
    auto command = parse_command_line(c.args);
    ASSERT_TRUE(command) << command.error().to_string();
    EXPECT_EQ(command->flags.id, c.id);
    EXPECT_EQ(command->action, c.action);
    EXPECT_EQ(command->flags.debug, c.debug);
  }
  EXPECT_TRUE(parse_command_line(std::vector<std::string>{"-v"})->flags.version);
  EXPECT_TRUE(parse_command_line(std::vector<std::string>{"-version"})->flags.version);
  EXPECT_EQ(parse_command_line(std::vector<std::string>{"-bogus"}).error().to_string(),
            "flag provided but not defined: -bogus");
}

TEST(CommandLine, HelpIsFoundAnywhere) {
  EXPECT_TRUE(asks_for_help(std::vector<std::string>{"start", "-h"}));
  EXPECT_TRUE(asks_for_help(std::vector<std::string>{"--help"}));
  EXPECT_FALSE(asks_for_help(std::vector<std::string>{"-id", "h", "--"}));
}

// Only a process that serves gets the io threads; the others answer on one and end at once.
TEST(CommandLine, OnlyServingAndTheSubcommandsAreLongLived) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"-namespace", "k8s.io", "-id", "abc", "start"}, true},
      {{"-version"}, true},
      {{"-info"}, true},
      {{"delete", "-h"}, true},
      {{"-bogus"}, true},
      {{"-namespace", "k8s.io", "-id", "abc", "-socket", "/run/s.sock"}, false},
      {{"-id", "abc", "delete"}, false},
      {{"debug", "abc"}, false},
      {{"list"}, false},
  };
  for (const auto& [args, ends] : cases) {
    EXPECT_EQ(answers_and_ends(args), ends) << fmt::format("{}", fmt::join(args, " "));
  }
}

TEST(CommandLine, UsageTextLayout) {
  const std::string usage = usage_text("/usr/bin/shim");
  EXPECT_TRUE(usage.starts_with("Usage of /usr/bin/shim:\n\nFlags:\n  -address string\n    \tgrpc address back to main "
                                "containerd\n  -debug\n"));
  EXPECT_NE(usage.find("  -v, -version\n    \tshow the shim version and exit\n\nSubcommands:\n"), std::string::npos);
  EXPECT_TRUE(usage.ends_with("  cri-proxy [--listen <addr>] [--containerd <addr>]\n    \tstart the CRI proxy server\n"));
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 27);
  EXPECT_EQ(usage.find("-bundle"), std::string::npos);
}

TEST(RuntimeInfo, IsAnAnyAroundNameAndVersionOnly) {
  google::protobuf::Any any;
  ASSERT_TRUE(any.ParseFromString(runtime_info_bytes()));
  EXPECT_EQ(any.type_url(), "io.containerd.kelvo-sandbox.v2.Info");
  containerd::types::RuntimeInfo info;
  ASSERT_TRUE(info.ParseFromString(any.value()));
  EXPECT_EQ(info.name(), "io.containerd.kelvo-sandbox.v2");
  EXPECT_EQ(info.version().version(), "0.2.0");
  // Nothing else: the encoding is exactly name and a version holding one field.
  EXPECT_EQ(any.value(), std::string("\x0a\x1eio.containerd.kelvo-sandbox.v2\x12\x07\x0a\x05" "0.2.0", 41));
}

}  // namespace
}  // namespace kelvo::shim::entry
