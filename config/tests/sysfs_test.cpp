#include "config/sysfs.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "config/enclave_driver.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"

namespace kelvo::config {
namespace {

class SysfsAttribute : public ::testing::Test {
 protected:
  void holds(std::string_view contents) { std::ofstream(path_, std::ios::binary) << contents; }
  std::string contents() const {
    std::ifstream file(path_);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  platform::testing::HostTree tree_;
  std::filesystem::path path_ = tree_.paths().root() / "attribute";
};

TEST_F(SysfsAttribute, ReadsOneUnsignedNumber) {
  struct Case {
    const char* contents;
    std::optional<std::uint64_t> value;
    const char* error;  // the innermost text when refused
  };
  const Case cases[] = {
      {"32\n", 32, nullptr},
      {"  7 \t\n", 7, nullptr},
      {"+5", 5, nullptr},
      {"\u00A09\u3000", 9, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"0x10", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"1 2", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {" \n", std::nullopt, "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    holds(c.contents);
    auto value = read_sysfs_u64(path_);
    if (c.value) {
      ASSERT_TRUE(value) << c.contents << ": " << value.error().to_string();
      EXPECT_EQ(*value, *c.value);
    } else {
      ASSERT_FALSE(value) << c.contents;
      ASSERT_NE(value.error().cause(), nullptr);
      EXPECT_EQ(value.error().cause()->message(), c.error) << c.contents;
    }
  }
  holds(" -1\n");
  EXPECT_EQ(read_sysfs_u64(path_).error().to_string(),
            "parsing " + path_.string() + " contents \"-1\": invalid digit found in string");
}

TEST_F(SysfsAttribute, MissingAttributeFailsWithTheReadingContext) {
  auto value = enclave_driver::grow_pcie_slots(path_, 32);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().to_string(), "reading " + path_.string() + ": No such file or directory (os error 2)");
}

TEST_F(SysfsAttribute, GrowsTheBudgetOnlyUpward) {
  platform::testing::LogCapture logs;
  for (std::uint64_t wanted : {16u, 32u}) {
    holds("32\n");
    EXPECT_EQ(enclave_driver::grow_pcie_slots(path_, wanted), 32u);
    EXPECT_EQ(contents(), "32\n");  // untouched
  }
  EXPECT_TRUE(logs.lines().empty());

  holds("8\n");
  EXPECT_EQ(enclave_driver::grow_pcie_slots(path_, 32), 32u);
  EXPECT_EQ(contents(), "32\n");
  EXPECT_TRUE(logs.contains("pcie_slots is 8; requesting 32 via " + path_.string()));
  EXPECT_EQ(logs.lines().at(0).target, "kelvo_sandbox_config::kelvo");
}

}  // namespace
}  // namespace kelvo::config
