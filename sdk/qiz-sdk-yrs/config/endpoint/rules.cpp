/*
 * Picks an endpoint, or an error message, by walking a table of yes/no tests. Walk starts at the
 * root node, follows one branch per test and ends at a result index; evaluate_rules then maps that
 * index to a URL or a failure. The partition found during the walk is kept, because the URL needs
 * its DNS suffix.
 */
#include "sdk/qiz-sdk-yrs/config/endpoint/rules.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace qiz::sdk::yrs::config::endpoint {
namespace {

using endpoint_lib::Partition;
using forgix::types::ResolveEndpointError;

// The partition conditions read the looked-up partition, so the table may place them only behind a
// true kPartitionFound.
enum Condition : std::int32_t {
  kEndpointSet = 0,
  kRegionSet,
  kPartitionFound,
  kUseDualStack,
  kPartitionIsQiz,
  kPartitionIsUsGov,
  kPartitionIsCn,
  kSupportsDualStack,
  kUseFips,
  kSupportsFips,
};

// A reference above this bound names a result; 1 and -1 name the terminal
// node; any other names node |r| - 1, a negative one inverting its test.
constexpr std::int32_t kResultBase = 100'000'000;
constexpr std::int32_t result(std::int32_t index) { return kResultBase + index; }
// Shifted by one because zero has no sign to carry an inversion: node(1) is 2, and node(0) is 1,
// the terminal.
constexpr std::int32_t node(std::int32_t index) { return index + 1; }

struct Node {
  std::int32_t condition;
  std::int32_t if_true;
  std::int32_t if_false;
};

// The rules as a decision diagram; node 0 is the terminal.
constexpr std::array<Node, 18> kNodes{{
    {-1, 1, -1},
    {kEndpointSet, node(15), node(2)},
    {kRegionSet, node(3), result(13)},
    {kPartitionFound, node(4), result(13)},
    {kUseDualStack, node(7), node(5)},
    {kUseFips, node(6), result(12)},
    {kSupportsFips, result(8), result(9)},
    {kPartitionIsQiz, node(14), node(8)},
    {kPartitionIsUsGov, node(14), node(9)},
    {kPartitionIsCn, node(14), node(10)},
    {kSupportsDualStack, node(12), node(11)},
    {kUseFips, result(7), result(11)},
    {kUseFips, node(13), result(10)},
    {kSupportsFips, result(6), result(7)},
    {kUseFips, result(5), result(4)},
    {kUseDualStack, node(17), node(16)},
    {kUseFips, result(1), result(3)},
    {kUseFips, result(1), result(2)},
}};
// With a region whose partition is found, no endpoint and both flags off, the walk goes through
// nodes 1, 2, 3, 4 and 5 to result 12. Turning dual stack on in partition "qiz" leads from node 4
// to 7 and 14, then result 4, without consulting supports_dual_stack.
constexpr std::int32_t kRoot = node(1);

// One evaluation's state. It holds references to the parameters and lookup, so it must not outlive
// them.
class Walk {
 public:
  Walk(const Params& params, const PartitionLookup& lookup) : params_(params), lookup_(lookup) {}

  std::int32_t result_index() {
    std::int32_t ref = kRoot;
    // Ends because each node in the table refers only to later nodes, to results or to the
    // terminal.
    while (ref != 1 && ref != -1 && ref < kResultBase) {
      const Node& n = kNodes[static_cast<std::size_t>(std::abs(ref) - 1)];
      // The comparison flips the test for a negative reference: -3 names node 2 and takes if_true
      // when no region is set.
      const bool holds = test(n.condition) != (ref < 0);
      ref = holds ? n.if_true : n.if_false;
    }
    // The terminal gives 0, which matches no rule and falls to the default message.
    return ref >= kResultBase ? ref - kResultBase : 0;
  }

  // Valid only after result_index() has passed kPartitionFound with true; otherwise the optional
  // is empty.
  const Partition& partition() const { return *partition_; }

 private:
  bool test(std::int32_t condition) {
    switch (condition) {
      case kEndpointSet: return params_.endpoint.has_value();
      case kRegionSet: return params_.region.has_value();
      case kPartitionFound:
        // The single place the lookup runs. A missing region counts as no partition, and a failed
        // lookup ends in the same "Missing Region" result.
        partition_ = params_.region ? lookup_(*params_.region) : std::nullopt;
        return partition_.has_value();
      case kUseDualStack: return params_.use_dual_stack;
      case kPartitionIsQiz: return partition_->name == "qiz";
      case kPartitionIsUsGov: return partition_->name == "qiz-us-gov";
      case kPartitionIsCn: return partition_->name == "qiz-cn";
      case kSupportsDualStack: return partition_->supports_dual_stack;
      case kUseFips: return params_.use_fips;
      case kSupportsFips: return partition_->supports_fips;
      default: return false;
    }
  }

  const Params& params_;
  const PartitionLookup& lookup_;
  std::optional<Partition> partition_;
};

forgix::types::Endpoint endpoint_at(std::string url) {
  return forgix::types::EndpointBuilder().url(std::move(url)).build();
}

// The host for `region` under a service label, as separate literals joined.
std::string url(std::string_view prefix, const Params& params, std::string_view suffix) {
  // The prefix brings its own trailing dot; only the dot between region and suffix is added here.
  std::string out(prefix);
  out += params.region.value_or(std::string());
  out += '.';
  out += suffix;
  return out;
}

}  // namespace

std::expected<forgix::types::Endpoint, ResolveEndpointError> evaluate_rules(const Params& params,
                                                                            const PartitionLookup& lookup) {
  Walk walk(params, lookup);
  // Must run before partition() is used below, since the walk is what fills it.
  const std::int32_t index = walk.result_index();
  const auto fail = [](std::string_view message) { return std::unexpected(ResolveEndpointError(std::string(message))); };
  // The case numbers are the result() indexes in kNodes; change both together.
  switch (index) {
    // With a custom endpoint, FIPS is reported even if dual stack is on as well: nodes 16 and 17
    // both send it here.
    case 1: return fail("Invalid Configuration: FIPS and custom endpoint are not supported");
    case 2: return fail("Invalid Configuration: Dualstack and custom endpoint are not supported");
    // Reached only through a true kEndpointSet, so the dereference holds; the region and partition
    // are not consulted.
    case 3: return endpoint_at(*params.endpoint);
    case 4: return endpoint_at(url("https://yrs.", params, walk.partition().dual_stack_dns_suffix));
    case 5: return endpoint_at(url("https://yrs-fips.", params, walk.partition().dual_stack_dns_suffix));
    case 6: return endpoint_at(url("https://pliantvolume-fips.", params, walk.partition().dual_stack_dns_suffix));
    // Reached from nodes 11 and 13, when both flags are on and the partition lacks support for
    // either one.
    case 7: return fail("FIPS and DualStack are enabled, but this partition does not support one or both");
    case 8: return endpoint_at(url("https://pliantvolume-fips.", params, walk.partition().dns_suffix));
    case 9: return fail("FIPS is enabled but this partition does not support FIPS");
    case 10: return endpoint_at(url("https://pliantvolume.", params, walk.partition().dual_stack_dns_suffix));
    case 11: return fail("DualStack is enabled but this partition does not support DualStack");
    case 12: return endpoint_at(url("https://pliantvolume.", params, walk.partition().dns_suffix));
    case 13: return fail("Invalid Configuration: Missing Region");
    default: return fail("No endpoint rule matched");
  }
}

}  // namespace qiz::sdk::yrs::config::endpoint
