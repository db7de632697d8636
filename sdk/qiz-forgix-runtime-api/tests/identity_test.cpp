/*
 * Checks that an Identity and its copy stay independent: both start from one property, each side
 * is changed afterwards, and the typed lookups and counts are read back from both.
 */
#include "sdk/qiz-forgix-runtime-api/identity.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace qiz::forgix::runtime_api {
namespace {

struct HomeRegion {
  std::string name;
  friend std::string debug_text(const HomeRegion& region) { return "HomeRegion(" + region.name + ")"; }
};
struct AccountNumber {
  int id;
  friend std::string debug_text(const AccountNumber& account) { return "AccountNumber(" + std::to_string(account.id) + ")"; }
};

// Copies share their properties until one of them changes its own.
TEST(ForgixIdentity, ACopyKeepsItsPropertiesWhenEitherSideChanges) {
  Identity original(std::make_shared<const std::string>("secret"), std::nullopt);
  original.set_property(HomeRegion{"a"});
  Identity copy = original;
  // Setting a HomeRegion again replaces the stored one, since properties are kept per type: the
  // copy goes from "a" to "b", still one entry, and the AccountNumber makes it two.
  copy.set_property(HomeRegion{"b"});
  copy.set_property(AccountNumber{7});
  original.set_property(HomeRegion{"c"});

  // The null check has to be fatal, because the next line dereferences the pointer.
  ASSERT_NE(original.property<HomeRegion>(), nullptr);
  EXPECT_EQ(original.property<HomeRegion>()->name, "c");
  EXPECT_EQ(original.property<AccountNumber>(), nullptr);
  EXPECT_EQ(original.property_count(), 1u);
  ASSERT_NE(copy.property<HomeRegion>(), nullptr);
  EXPECT_EQ(copy.property<HomeRegion>()->name, "b");
  ASSERT_NE(copy.property<AccountNumber>(), nullptr);
  EXPECT_EQ(copy.property<AccountNumber>()->id, 7);
  EXPECT_EQ(copy.property_count(), 2u);
  EXPECT_EQ(Identity(std::make_shared<const std::string>("x"), std::nullopt).property_count(), 0u);
}

}  // namespace
}  // namespace qiz::forgix::runtime_api
