/*
 * Checks how values stored by type are found through a ConfigBag's layers, and how single layers
 * replace, clone and render their entries. The table's cases each build what they need and reduce
 * the outcome to a string, so one comparison serves them all. The lookup helpers turn a missing
 * value into "nothing", which keeps the absent cases in the same table. Separate tests cover
 * cloning, its fatal path and type ids.
 */
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sdk/qiz-forgix-types/config_bag.hpp"

namespace qiz::forgix::types {
namespace {

struct Region {
  std::string name;
};

struct Tag {
  static constexpr StoreMode forgix_store_mode = StoreMode::Append;
  std::string name;
};

// Holds a shared_ptr so that a test can watch when a replaced value is destroyed.
struct Held {
  std::shared_ptr<int> value;
};

// name must outlive the layer, which keeps the pointer; the callers pass literals.
FrozenLayer frozen_with(const char* name, std::function<void(Layer&)> fill) {
  Layer layer(name);
  fill(layer);
  return std::move(layer).freeze();
}

std::string loaded_region(const ConfigBag& bag) {
  const Region* region = bag.load<Region>();
  return region ? region->name : "nothing";
}

std::string appended_tags(const ConfigBag& bag) {
  std::string out;
  for (const Tag* tag : bag.load_appended<Tag>()) out += (out.empty() ? "" : ", ") + tag->name;
  return out.empty() ? "nothing" : out;
}

struct BagCase {
  std::string name;
  std::function<std::string()> run;
  std::string expected;
};

TEST(ForgixConfigBag, LookupsAcrossLayers) {
  const BagCase cases[] = {
      {"new bag", [] { return loaded_region(ConfigBag()); }, "nothing"},
      {"value in own layer and in 3 frozen layers",
       [] {
         ConfigBag bag;
         for (const char* name : {"a", "b", "c"}) {
           bag.push_shared_layer(frozen_with(name, [&](Layer& l) { l.store_put(Region{name}); }));
         }
         bag.interceptor_state().store_put(Region{"own"});
         return loaded_region(bag);
       },
       "own"},
      {"two frozen layers",
       [] {
         ConfigBag bag;
         bag.push_shared_layer(frozen_with("first", [](Layer& l) { l.store_put(Region{"first"}); }));
         bag.push_shared_layer(frozen_with("second", [](Layer& l) { l.store_put(Region{"second"}); }));
         return loaded_region(bag);
       },
       "second"},
      {"explicitly unset in a newer layer over a set value",
       [] {
         ConfigBag bag;
         bag.push_shared_layer(frozen_with("set", [](Layer& l) { l.store_put(Region{"set"}); }));
         bag.push_shared_layer(frozen_with("unset", [](Layer& l) { l.unset<Region>(); }));
         // An empty layer on top decides nothing; the lookup goes on to the unset mark, which
         // hides the value below it.
         bag.push_shared_layer(frozen_with("empty", [](Layer&) {}));
         return loaded_region(bag);
       },
       "nothing"},
      {"second store_put of a type in one layer",
       [] {
         Layer layer("own");
         auto first = std::make_shared<int>(1);
         std::weak_ptr<int> watch = first;
         layer.store_put(Held{std::move(first)});
         // Goes into the existing box, destroying the first Held and with it the last owner of 1,
         // so watch expires.
         layer.store_put(Held{std::make_shared<int>(2)});
         return std::to_string(*layer.load<Held>()->value) + (watch.expired() ? " released" : " kept");
       },
       "2 released"},
      {"store_put over an unset entry",
       [] {
         Layer layer("own");
         // The unset mark is cloneable because Held is copyable, so a plain store_put swaps the
         // box instead of reusing it.
         layer.unset<Held>().store_put(Held{std::make_shared<int>(3)});
         return std::to_string(*layer.load<Held>()->value);
       },
       "3"},
      {"A, B appended in own layer, C in a frozen layer",
       [] {
         ConfigBag bag;
         bag.push_shared_layer(frozen_with("old", [](Layer& l) { l.store_append(Tag{"C"}); }));
         // Newest comes first: the own layer before the frozen one, and B before A within it.
         bag.interceptor_state().store_append(Tag{"A"}).store_append(Tag{"B"});
         return appended_tags(bag);
       },
       "B, A, C"},
      {"own layer unset, frozen layers hold items",
       [] {
         ConfigBag bag;
         bag.push_shared_layer(frozen_with("old", [](Layer& l) { l.store_append(Tag{"C"}); }));
         // The mark ends the walk, so C in the older layer stays hidden.
         bag.interceptor_state().unset<Tag>();
         return appended_tags(bag);
       },
       "nothing"},
      {"append to an unset entry",
       [] {
         ConfigBag bag;
         bag.push_shared_layer(frozen_with("old", [](Layer& l) { l.store_append(Tag{"C"}); }));
         // Appending replaces the mark with a list of just D; without the mark, C shows again.
         bag.interceptor_state().unset<Tag>().store_append(Tag{"D"});
         return appended_tags(bag);
       },
       "D, C"},
      {"box renderings",
       [] {
         // The tag follows how the box was made, not the type: int is copyable, yet make gives
         // !Clone.
         return debug_text(TypeErasedBox::make(7)) + " " + debug_text(TypeErasedBox::make_with_clone(std::string("x")));
       },
       "TypeErasedBox[!Clone]:7 TypeErasedBox[Clone]:x"},
      {"stored state renderings",
       [] {
         Layer layer("shown");
         layer.store_put_cloneable(5).unset<Region>();
         return debug_text(*layer.entry<int>()) + " " + debug_text(*layer.entry<Region>());
       },
       "Set(5) ExplicitlyUnset(" + std::string(type_name<Region>()) + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;
}

TEST(ForgixConfigBag, CloningKeepsNameAndEntries) {
  Layer layer(std::string("owned name"));
  layer.store_put_cloneable(Region{"eu-west-1"}).unset<Tag>();
  const Layer copy = layer.clone();
  EXPECT_EQ(copy.name(), "owned name");
  ASSERT_NE(copy.load<Region>(), nullptr);
  EXPECT_EQ(copy.load<Region>()->name, "eu-west-1");
  // The unset mark counts as an entry and is cloned too.
  EXPECT_EQ(copy.size(), 2u);
}

TEST(ForgixConfigBag, CloningANonCloneableEntryDies) {
  Layer layer("mixed");
  // store_put adds no clone function, even for a copyable int.
  layer.store_put_cloneable(Region{"eu-west-1"}).store_put(7);
  EXPECT_DEATH(layer.clone(), "only cloneable types can be inserted");
}

TEST(ForgixConfigBag, StoringAgainTakesTheNewWayOfStoring) {
  Layer cloneable("again");
  // The plain box is swapped for a cloneable one; reusing it would make clone die.
  cloneable.store_put(Region{"plain"}).store_put_cloneable(Region{"eu-west-1"});
  EXPECT_EQ(cloneable.clone().load<Region>()->name, "eu-west-1");
  Layer plain("again");
  plain.store_put_cloneable(Region{"eu-west-1"}).store_put(Region{"plain"});
  EXPECT_EQ(plain.load<Region>()->name, "plain");
  EXPECT_DEATH(plain.clone(), "only cloneable types can be inserted");
}

TEST(ForgixConfigBag, TypeIdsComeFromNamesNotAddresses) {
  // The id can be computed again from the name alone.
  EXPECT_EQ(type_id<Region>, type_id_of_name(type_name<Region>()));
  EXPECT_NE(type_id<Region>, type_id<Tag>);
  EXPECT_EQ(type_name<int>(), "int");
}

}  // namespace
}  // namespace qiz::forgix::types
