/*
 * Checks parse_options with one accepted command line and a table of rejected ones, all against
 * the same two sets of known flags.
 */
#include "fakes/vm_monitor/options.hpp"

#include <gtest/gtest.h>

namespace kelvo::fakes::vm_monitor {
namespace {

const std::set<std::string> kValues = {"api-sock", "level"};
const std::set<std::string> kSwitches = {"enable-pci"};

TEST(StrictOptions, ReadsValuesSwitchesAndTheRestAfterTheSeparator) {
  // "--level" is a known flag, so finding it in the rest and not among the values proves that
  // parsing stopped at the separator.
  const std::vector<std::string> args = {"--enable-pci", "--api-sock", "run/x.socket", "--", "--level", "a"};
  const auto options = parse_options(args, kValues, kSwitches);
  ASSERT_TRUE(options) << options.error().to_string();
  EXPECT_EQ(options->values, (std::map<std::string, std::string>{{"api-sock", "run/x.socket"}}));
  EXPECT_EQ(options->switches, std::set<std::string>{"enable-pci"});
  EXPECT_TRUE(options->has_separator);
  EXPECT_EQ(options->rest, (std::vector<std::string>{"--level", "a"}));
}

TEST(StrictOptions, RejectsWhatAPeerMightMisread) {
  // Each entry breaks one rule. "--api-sock=a" fails because everything after the dashes is taken
  // as the name, and "api-sock=a" is in neither set.
  const std::vector<std::vector<std::string>> cases = {
      {"--api-sock"},                            // value missing
      {"--api-sock", "a", "--api-sock", "b"},    // repeated
      {"--enable-pci", "--enable-pci"},          // repeated switch
      {"--unknown", "x"},                        // not a flag of ours
      {"-api-sock", "a"},                        // single dash
      {"--api-sock=a"},                          // not the form the peer writes
      {"stray"},                                 // free argument before "--"
  };
  // Prints the arguments on failure, since the loop alone would not tell which entry was accepted.
  for (const auto& args : cases) EXPECT_FALSE(parse_options(args, kValues, kSwitches)) << ::testing::PrintToString(args);
}

}  // namespace
}  // namespace kelvo::fakes::vm_monitor
