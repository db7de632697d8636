#include "platform/flags/flag_set.hpp"

#include <gtest/gtest.h>

namespace kelvo::platform::flags {
namespace {

struct ShimFlags {
  std::string id;
  std::string address;
  bool debug = false;
  bool version = false;

  FlagSet set() {
    FlagSet flags;
    flags.add_string("id", &id);
    flags.add_string("address", &address);
    flags.add_bool("debug", &debug);
    flags.add_bool("v", &version);
    return flags;
  }
};

TEST(FlagSet, ReadsFlagsLikeGoAndReturnsTheFreeArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string id;
    bool debug;
    std::vector<std::string> free;
  };
  const Case cases[] = {
      {{"-id", "abc", "start", "extra"}, "abc", false, {"start", "extra"}},
      {{"--id=abc", "-debug", "delete"}, "abc", true, {"delete"}},
      {{"-id", "abc", "--", "start"}, "abc", false, {"start"}},
      {{"-id", "abc", "-", "x"}, "abc", false, {"-", "x"}},
      {{"-debug=false"}, "", false, {}},
      {{"-debug=T", "-id=a", "-id=b"}, "b", true, {}},
      {{"start", "-debug"}, "", false, {"start", "-debug"}},
      {{"-id", "-debug"}, "-debug", false, {}},  // a text flag takes the next argument whatever it is
      {{"-id="}, "", false, {}},
      {{}, "", false, {}},
  };
  for (const auto& c : cases) {
    ShimFlags shim;
    auto free = shim.set().parse(c.args);
    ASSERT_TRUE(free) << free.error().to_string();
    EXPECT_EQ(shim.id, c.id);
    EXPECT_EQ(shim.debug, c.debug);
    EXPECT_EQ(*free, c.free);
  }
}

TEST(FlagSet, FaultsUseGoTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"---id", "x"}, "bad flag syntax: ---id"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-id"}, "flag needs an argument: -id"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-help"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    ShimFlags shim;
    auto free = shim.set().parse(c.args);
    ASSERT_FALSE(free);
    EXPECT_EQ(free.error().to_string(), c.error);
  }
}

TEST(GoBool, AcceptsExactlyGosSpellings) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parse_go_bool(yes), true) << yes;
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parse_go_bool(no), false) << no;
  for (const char* bad : {"", "yes", "tRuE", " true"}) EXPECT_EQ(parse_go_bool(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace kelvo::platform::flags
