#include "shim/selinux_mcs/mcs_level.hpp"

#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/testing/run.hpp"
#include "shim/selinux_mcs/selinux_label.hpp"

namespace kelvo::shim::selinux_mcs {
namespace {

using platform::testing::run;
using Options = std::vector<std::string>;

oci::Spec labelled(std::optional<std::string> process_label, std::optional<std::string> mount_label,
                   Options options = {}) {
  oci::Spec spec;
  spec.process = oci::Process{std::move(process_label)};
  spec.linux_config = oci::Linux{std::move(mount_label)};
  spec.mounts = std::vector<oci::Mount>{{"/data", "/host/data", std::move(options)}};
  return spec;
}

struct McsCase {
  std::string name;
  // The level learned before this spec arrives; empty for none.
  std::string known;
  oci::Spec spec;
  oci::Spec expected;
  std::string learned_after;
};

TEST(SelinuxMcs, LearnsOnceFromTheFirstUsableLabelAndRewritesLaterOnes) {
  const std::string c12 = "s0:c1,c2";
  const std::vector<McsCase> cases = {
      {"learns from the process label and leaves the first container alone", "",
       labelled("system_u:system_r:container_t:s0:c1,c2", "system_u:object_r:container_file_t:s0:c5"),
       labelled("system_u:system_r:container_t:s0:c1,c2", "system_u:object_r:container_file_t:s0:c5"), c12},
      {"learns from the mount label without a process label", "", labelled(std::nullopt, "u:r:t:s0:c3"),
       labelled(std::nullopt, "u:r:t:s0:c3"), "s0:c3"},
      {"rewrites the process and mount labels", c12,
       labelled("system_u:system_r:container_t:s0:c7,c9", "system_u:object_r:container_file_t:s0:c7,c9"),
       labelled("system_u:system_r:container_t:s0:c1,c2", "system_u:object_r:container_file_t:s0:c1,c2"), c12},
      {"rewrites context options, keeping quotes and replacing the whole level", c12,
       labelled(std::nullopt, std::nullopt,
                {"ro", "context=\"system_u:object_r:container_file_t:s0:c7,c9\"",
                 "fscontext=system_u:object_r:container_file_t:s0", "defcontext=a:b:c:s1", "rootcontext=a:b:c:",
                 "context=foo", "context=\"", "nocontext=a:b:c:s0"}),
       labelled(std::nullopt, std::nullopt,
                {"ro", "context=\"system_u:object_r:container_file_t:s0:c1,c2\"",
                 "fscontext=system_u:object_r:container_file_t:s0:c1,c2", "defcontext=a:b:c:s0:c1,c2",
                 "rootcontext=a:b:c:s0:c1,c2", "context=foo", "context=\"", "nocontext=a:b:c:s0"}),
       c12},
      {"a refused process level learns nothing and does not fall back to the mount label", "",
       labelled("system_u:system_r:container_t:s0:c1;rm", "system_u:object_r:container_file_t:s0:c1,c2"),
       labelled("system_u:system_r:container_t:s0:c1;rm", "system_u:object_r:container_file_t:s0:c1,c2"), ""},
      {"an empty process level is not learned; the mount label is", "", labelled("u:r:t:", "u:r:t:s0:c4"),
       labelled("u:r:t:", "u:r:t:s0:c4"), "s0:c4"},
      {"empty levels everywhere learn nothing", "", labelled("u:r:t:", "u:r:t:"), labelled("u:r:t:", "u:r:t:"), ""},
      {"an empty level is rewritten once a level is known", c12, labelled("u:r:t:", "too:few"),
       labelled("u:r:t:s0:c1,c2", "too:few"), c12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    McsLevel level;
    if (!c.known.empty()) {
      auto first = labelled("u:r:t:" + c.known, std::nullopt);
      run(io, level.apply(first));
    }
    auto spec = c.spec;
    run(io, level.apply(spec));
    EXPECT_EQ(spec.process->selinux_label, c.expected.process->selinux_label);
    EXPECT_EQ(spec.linux_config->mount_label, c.expected.linux_config->mount_label);
    EXPECT_EQ(spec.mounts->front().options, c.expected.mounts->front().options);
    EXPECT_EQ(run(io, level.current()), c.learned_after);
  }
}

TEST(SelinuxMcs, ALevelRefusedFirstLeavesRoomForTheNextContainer) {
  boost::asio::io_context io;
  McsLevel level;
  auto refused = labelled("u:r:t:s0:c1;rm", std::nullopt);
  run(io, level.apply(refused));
  auto next = labelled("u:r:t:s0:c8", std::nullopt);
  run(io, level.apply(next));
  EXPECT_EQ(run(io, level.current()), "s0:c8");
  auto third = labelled("u:r:t:s0:c9", std::nullopt);
  run(io, level.apply(third));
  EXPECT_EQ(third.process->selinux_label, "u:r:t:s0:c8");
}

TEST(SelinuxMcs, ConcurrentCreatesLearnExactlyOneLevelAndAllOthersTakeIt) {
  constexpr int kCreates = 32;
  std::vector<oci::Spec> specs;
  for (int i = 0; i < kCreates; ++i) specs.push_back(labelled("u:r:t:s0:c" + std::to_string(i), std::nullopt));
  McsLevel level;
  boost::asio::thread_pool threads(4);
  std::vector<std::future<void>> done;
  for (auto& spec : specs) {
    done.push_back(boost::asio::co_spawn(threads, level.apply(spec), boost::asio::use_future));
  }
  for (auto& f : done) f.get();
  boost::asio::io_context io;
  const std::string learned = run(io, level.current());
  ASSERT_FALSE(learned.empty());
  int kept_own_level = 0;
  for (int i = 0; i < kCreates; ++i) {
    const std::string own = "s0:c" + std::to_string(i);
    const auto split = split_selinux_label(*specs[i].process->selinux_label);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->level, learned) << "spec " << i;
    if (own == learned) ++kept_own_level;
  }
  EXPECT_EQ(kept_own_level, 1);
  threads.join();
}

TEST(SelinuxMcs, SplitsAtTheThirdColon) {
  EXPECT_EQ(split_selinux_label("a:b:c"), std::nullopt);
  const auto split = split_selinux_label("a:b:c:s0:c1,c2");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->prefix, "a:b:c");
  EXPECT_EQ(split->level, "s0:c1,c2");
  EXPECT_EQ(split_selinux_label("a:b:c:")->level, "");
}

}  // namespace
}  // namespace kelvo::shim::selinux_mcs
