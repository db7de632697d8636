/*
 * Checks endpoint resolution at three levels: the bare rule evaluation, the resolver that caches
 * results, and the wrapper that takes type-erased parameters. A counting region lookup feeds them,
 * answering two made-up regions itself and the rest from the built-in partition table. Expected
 * values come from a table of literal outcomes and from a second, plain if-chain version of the
 * rules, compared over a full cross product of sample inputs. Results are flattened to one string,
 * so URLs and errors compare the same way.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/own_runtime.hpp"
#include "sdk/qiz-sdk-yrs/config/endpoint/default_resolver.hpp"

namespace qiz::sdk::yrs::config::endpoint {
namespace {

using endpoint_lib::Partition;

// Regions of the built-in qiz, qiz-us-gov, qiz-cn and qiz-iso partitions,
// one of a partition with neither FIPS nor dual-stack, and one no partition
// takes.
const Partition kPlain{"plain", "plain.example", "api.plain.example", false, false, "plain-1"};
constexpr std::string_view kUnmatched = "nowhere-1";

// Copies share the table and the counter through shared pointers, so lookups made by a copy inside
// a resolver still show in count() of the original. The counter is atomic because one resolver may
// be used from several threads at once.
class Lookup {
 public:
  Lookup() {
    auto parsed = endpoint_lib::PartitionResolver::parse(kelvo::zul::builtin_partitions_document());
    table_ = std::make_shared<const endpoint_lib::PartitionResolver>(std::move(*parsed));
  }
  std::optional<Partition> operator()(std::string_view region) const {
    ++*count_;
    // Both made-up regions must be answered before the table is asked: the built-in table falls
    // back to qiz for a region it doesn't know, so nowhere-1 would otherwise find a partition.
    if (region == "plain-1") return kPlain;
    if (region == kUnmatched) return std::nullopt;
    endpoint_lib::DiagnosticCollector diagnostics;
    return table_->resolve(region, diagnostics);
  }
  int count() const { return *count_; }

 private:
  std::shared_ptr<const endpoint_lib::PartitionResolver> table_;
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

using Outcome = std::string;  // a URL, or "error: " and the message

Outcome outcome(const std::expected<forgix::types::Endpoint, forgix::types::ResolveEndpointError>& result) {
  return result ? result->url : "error: " + result.error().to_string();
}

// The rules in reading order, to check the diagram against.
Outcome reading_order(const Params& p, const Lookup& lookup) {
  if (p.endpoint) {
    // FIPS is tested first, so a custom endpoint with both flags set gives the FIPS message. The
    // region plays no part in this branch: it may be unset and is not looked up.
    if (p.use_fips) return "error: Invalid Configuration: FIPS and custom endpoint are not supported";
    if (p.use_dual_stack) return "error: Invalid Configuration: Dualstack and custom endpoint are not supported";
    return *p.endpoint;
  }
  // An unset region skips the lookup and ends in the same error as a region without a partition;
  // past the check, p.region is known to hold a value.
  const auto partition = p.region ? lookup(*p.region) : std::nullopt;
  if (!partition) return "error: Invalid Configuration: Missing Region";
  const std::string region = *p.region;
  const std::string dns(partition->dns_suffix), dual(partition->dual_stack_dns_suffix);
  if (p.use_dual_stack) {
    if (partition->name == "qiz" || partition->name == "qiz-us-gov" || partition->name == "qiz-cn") {
      return (p.use_fips ? "https://yrs-fips." : "https://yrs.") + region + "." + dual;
    }
    // With FIPS requested too, the message names both features even when just one is lacking.
    if (!partition->supports_dual_stack || (p.use_fips && !partition->supports_fips)) {
      if (p.use_fips) return "error: FIPS and DualStack are enabled, but this partition does not support one or both";
      return "error: DualStack is enabled but this partition does not support DualStack";
    }
    return (p.use_fips ? "https://pliantvolume-fips." : "https://pliantvolume.") + region + "." + dual;
  }
  if (p.use_fips) {
    if (!partition->supports_fips) return "error: FIPS is enabled but this partition does not support FIPS";
    return "https://pliantvolume-fips." + region + "." + dns;
  }
  return "https://pliantvolume." + region + "." + dns;
}

std::vector<Params> every_combination() {
  const std::optional<std::string> regions[] = {std::nullopt,    "us-east-1", "us-gov-west-1", "cn-north-1",
                                                "us-iso-east-1", "plain-1",   std::string(kUnmatched)};
  std::vector<Params> all;
  // Two endpoints, seven regions and two values for each flag give 2 * 7 * 2 * 2 = 56 parameter
  // sets.
  for (const auto& endpoint : {std::optional<std::string>(), std::optional<std::string>("https://custom:8443/p")}) {
    for (const auto& region : regions) {
      for (bool dual_stack : {false, true}) {
        for (bool fips : {false, true}) all.push_back({region, dual_stack, fips, endpoint});
      }
    }
  }
  return all;
}

TEST(YrsEndpointRules, ResultsTable) {
  const Lookup lookup;
  struct Case {
    Params params;
    std::string_view outcome;
  };
  const std::optional<std::string> custom = "https://custom:8443/p";
  const Case cases[] = {
      {{"us-east-1", false, false, {}}, "https://pliantvolume.us-east-1.qizcloud.com"},
      {{"us-east-1", false, true, {}}, "https://pliantvolume-fips.us-east-1.qizcloud.com"},
      {{"us-east-1", true, false, {}}, "https://yrs.us-east-1.api.qizcloud.com"},
      {{"us-gov-west-1", true, true, {}}, "https://yrs-fips.us-gov-west-1.api.qizcloud.com"},
      {{"cn-north-1", true, false, {}}, "https://yrs.cn-north-1.api.qizcloud.com.cn"},
      {{"us-iso-east-1", true, true, {}}, "https://pliantvolume-fips.us-iso-east-1.api.iso.qizcloud.net"},
      {{"us-iso-east-1", true, false, {}}, "https://pliantvolume.us-iso-east-1.api.iso.qizcloud.net"},
      {{"plain-1", true, true, {}}, "error: FIPS and DualStack are enabled, but this partition does not support one or both"},
      {{"plain-1", true, false, {}}, "error: DualStack is enabled but this partition does not support DualStack"},
      {{"plain-1", false, true, {}}, "error: FIPS is enabled but this partition does not support FIPS"},
      {{"plain-1", false, false, {}}, "https://pliantvolume.plain-1.plain.example"},
      {{{}, false, false, {}}, "error: Invalid Configuration: Missing Region"},
      {{std::string(kUnmatched), false, false, {}}, "error: Invalid Configuration: Missing Region"},
      {{{}, false, false, custom}, "https://custom:8443/p"},
      {{"us-east-1", true, true, custom}, "error: Invalid Configuration: FIPS and custom endpoint are not supported"},
      {{{}, true, false, custom}, "error: Invalid Configuration: Dualstack and custom endpoint are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_text(c.params));
    EXPECT_EQ(outcome(evaluate_rules(c.params, std::cref(lookup))), c.outcome);
  }
}

TEST(YrsEndpointRules, DiagramMatchesReadingOrder) {
  const Lookup lookup;
  for (const Params& params : every_combination()) {
    SCOPED_TRACE(debug_text(params));
    EXPECT_EQ(outcome(evaluate_rules(params, std::cref(lookup))), reading_order(params, lookup));
  }
}

TEST(YrsEndpointRules, DowncastRefusesOtherParams) {
  // The wrapper must hand back an error, not a wrong cast, when the erased value is a string; the
  // same resolver then has to accept Params.
  const DowncastParams resolver{DefaultResolver(Lookup())};
  auto wrong = kelvo::platform::async::block_on_own_runtime(
      resolver.resolve_endpoint(forgix::runtime_api::EndpointResolverParams::erase(std::string("us-east-1")), {})
          .get());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error()->display(), "params of expected type was not present");
  auto right = kelvo::platform::async::block_on_own_runtime(
      resolver.resolve_endpoint(forgix::runtime_api::EndpointResolverParams::erase(Params{.region = "us-east-1"}), {})
          .get());
  ASSERT_TRUE(right);
  EXPECT_EQ(right->url, "https://pliantvolume.us-east-1.qizcloud.com");
  EXPECT_TRUE(right->headers.empty());
  EXPECT_TRUE(right->properties.empty());
}

TEST(YrsEndpointRules, CacheKeepsTheLastPair) {
  const Lookup lookup;
  const DefaultResolver resolver(std::cref(lookup));
  const Params east{.region = "us-east-1"};
  const Params gov{.region = "us-gov-west-1"};
  // The steps depend on their order. The cache holds one successful result: repeating east costs
  // no lookup, gov replaces it, and east then needs a third lookup. The failing plain-1 step is
  // the fourth lookup but doesn't displace east, so the last step still reads 4.
  const struct Step {
    const Params params;
    int lookups_after;
    std::string_view outcome;
  } steps[] = {
      {east, 1, "https://pliantvolume.us-east-1.qizcloud.com"},
      {east, 1, "https://pliantvolume.us-east-1.qizcloud.com"},
      {gov, 2, "https://pliantvolume.us-gov-west-1.qizcloud.com"},
      {east, 3, "https://pliantvolume.us-east-1.qizcloud.com"},
      {Params{.region = "plain-1", .use_fips = true}, 4, "error: FIPS is enabled but this partition does not support FIPS"},
      {east, 4, "https://pliantvolume.us-east-1.qizcloud.com"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(outcome(resolver.resolve_endpoint(step.params)), step.outcome);
    EXPECT_EQ(lookup.count(), step.lookups_after) << step.outcome;
  }
}

TEST(YrsEndpointRules, ConcurrentResolutionsSeeTheirOwnRegion) {
  // Braces are needed here: with parentheses, resolver(Lookup()) would declare a function.
  const DefaultResolver resolver{Lookup()};
  std::atomic<int> wrong = 0;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          // Neighbouring threads run in opposite phase, so the single cached pair keeps changing
          // while others read it; a result mixed from two regions would show as a wrong URL.
          const std::string region = (i + t) % 2 ? "us-east-1" : "us-gov-west-1";
          const auto result = resolver.resolve_endpoint(Params{.region = region});
          if (!result || result->url != "https://pliantvolume." + region + ".qizcloud.com") ++wrong;
        }
      });
    }
  }
  // The inner scope has joined the 8 threads by now, so all 4000 resolutions are counted.
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace qiz::sdk::yrs::config::endpoint
