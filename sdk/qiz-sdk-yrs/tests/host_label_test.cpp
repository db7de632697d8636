/*
 * Runs the host label check over accepted and refused texts, including its length limit, character
 * set and dots.
 */
#include <gtest/gtest.h>

#include "sdk/qiz-sdk-yrs/endpoint_lib/host.hpp"

namespace qiz::sdk::yrs::endpoint_lib::host {
namespace {

TEST(YrsHostLabel, Table) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // The 63-character limit holds for each dot-separated part, not the whole: the last entry passes
  // with 69 characters. A leading hyphen is refused but a trailing one is accepted.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},        {label63, true},    {label64, false},   {"a.b", true},         {"a.b.", false},
      {".a", false},      {"a..b", false},    {"-a", false},      {"a-", true},          {"123", true},
      {"a_b", false},     {"a/b", false},     {"a:b", false},     {"a b", false},        {"a%b", false},
      {"\xC3\xA9", false}, {"", false},       {"us-east-1", true}, {label63 + "." + label64, false},
      {"us-east-1/x", false}, {"\xC3\xBC", false}, {"A.b-1." + label63, true},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_host_label(text), valid) << text;
}

}  // namespace
}  // namespace qiz::sdk::yrs::endpoint_lib::host
