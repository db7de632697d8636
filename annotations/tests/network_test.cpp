/*
 * Checks the flag and interface-name validators with tables of accepted and refused texts. Error
 * texts are compared in full, so a change of wording, key prefix or quoting shows up here.
 */
#include "annotations/network.hpp"

#include <gtest/gtest.h>

namespace kelvo::annotations {
namespace {

TEST(NetworkIsolated, OnlyTheExactWordsAreAccepted) {
  EXPECT_EQ(parse_network_isolated(std::nullopt), false);
  EXPECT_EQ(parse_network_isolated("true"), true);
  EXPECT_EQ(parse_network_isolated("false"), false);
  struct Case {
    const char* value;
    const char* error;
  };
  // Values are neither trimmed nor case-folded, unlike throttle annotations, where surrounding
  // white space is dropped. An empty value is refused too; only an absent one means false.
  const Case refused[] = {
      {"True", R"(invalid kelvo-sandbox.io/network-isolated annotation "True", expected "true" or "false")"},
      {" true", R"(invalid kelvo-sandbox.io/network-isolated annotation " true", expected "true" or "false")"},
      {"", R"(invalid kelvo-sandbox.io/network-isolated annotation "", expected "true" or "false")"},
  };
  for (const auto& c : refused) {
    auto parsed = parse_network_isolated(c.value);
    ASSERT_FALSE(parsed) << c.value;
    EXPECT_EQ(parsed.error().to_string(), c.error);
  }
}

TEST(InterfaceName, ChecksApplyInOrder) {
  constexpr std::string_view kTooLong = "longer than IFNAMSIZ - 1 (15) bytes";
  constexpr std::string_view kReserved = "reserved path component";
  constexpr std::string_view kCharacter = "contains '/', ':', whitespace, or a control character";
  struct Case {
    std::string name;
    std::string_view reason;  // empty: valid
  };
  // The 16-byte name with a slash breaks two rules and must report the length. "..." passes
  // because just the exact names "." and ".." are reserved. The no-break and ideographic spaces
  // are multi-byte in UTF-8, so they are caught only if the text is decoded before it is tested.
  const Case cases[] = {
      {"eth0", ""},
      {"abcdefghijklmno", ""},               // 15 bytes
      {"abcdefghijklmnop", kTooLong},        // 16 bytes
      {"abcdefghijklmn/p", kTooLong},        // length is checked first
      {".", kReserved},
      {"..", kReserved},
      {"...", ""},
      {"eth0:1", kCharacter},
      {"eth0/1", kCharacter},
      {"eth 0", kCharacter},
      {"eth\t0", kCharacter},
      {"eth\u00A00", kCharacter},  // no-break space
      {"eth\u30000", kCharacter},  // ideographic space
      {"eth\x7f", kCharacter},
      {"eth\u0085", kCharacter},
      {"eth\u00e9", ""},  // other non-ASCII letters pass
  };
  for (const auto& c : cases) {
    // The reason is compared, not merely the refusal, since it shows which check fired.
    auto error = validate_interface_name(c.name);
    if (c.reason.empty()) {
      EXPECT_FALSE(error) << c.name;
    } else {
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(error->reason, c.reason) << c.name;
    }
  }
  // Covers the formatted message, which the table leaves out.
  EXPECT_EQ(validate_interface_name("a:b")->to_string(),
            R"(invalid interface name "a:b": contains '/', ':', whitespace, or a control character)");
}

}  // namespace
}  // namespace kelvo::annotations
