#include "shim/delete/unavailable_network_cleanup.hpp"

namespace kelvo::shim {

platform::Awaitable<platform::Result<void>> UnavailableNetworkCleanup::cleanup_network(std::string, std::string) {
  co_return std::unexpected(platform::Error("host network clean-up is not available in this build"));
}

platform::Awaitable<RemovalCounts> UnavailableNetworkCleanup::remove_rules(std::string, std::string, bool) {
  RemovalCounts counts;
  counts.failed = 1;
  co_return counts;
}

}  // namespace kelvo::shim
