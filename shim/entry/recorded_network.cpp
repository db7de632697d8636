#include "shim/entry/recorded_network.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "shared-types/unicode.hpp"
#include "shim/network/conntrack_limit.hpp"
#include "shim/state/network_metadata.hpp"

namespace kelvo::shim::entry {

namespace {

// A few names and addresses.
constexpr std::size_t kNetworkRecordMaxBytes = 1024 * 1024;

// A namespace whose path has gone took the links in it along; nothing is left to retry.
bool namespace_path_gone(const std::string& netns_path) {
  struct stat status {};
  return ::stat(netns_path.c_str(), &status) != 0 && errno == ENOENT;
}

void report_removal(const Diagnostics& diagnostics, const shared_types::SandboxId& id, const std::string& veth,
                    const network::RemovalCounts& counts) {
  if (counts == network::RemovalCounts{}) {
    diagnostics.line(fmt::format("delete: no conntrack-limit rule owned by {} on host veth {}", id.full(), veth));
    return;
  }
  diagnostics.line(
      fmt::format("delete: conntrack limit on host veth {} for {}: removed={} failed={} unreadable_families={} "
                  "left_to_other_sandbox={} left_untagged={}",
                  veth, id.full(), counts.removed, counts.failed, counts.unreadable_families,
                  counts.left_to_other_sandbox, counts.left_untagged));
}

}  // namespace

platform::Awaitable<std::vector<std::string>> clean_recorded_network(std::filesystem::path state_dir,
                                                                     const shared_types::SandboxId& id,
                                                                     network::NetworkCleanup& network,
                                                                     const ReadRecord& read_record,
                                                                     Diagnostics diagnostics) {
  std::vector<std::string> unfinished;
  auto text = read_record(state_dir / state::kNetworkMetadataFile, kNetworkRecordMaxBytes);
  if (!text) {
    const int os_errno = text.error().os_errno();
    if (os_errno != ENOENT) {
      diagnostics.line(
          fmt::format("delete: warning: the network state record is unreadable: {}", text.error().to_string()));
    }
    // The record is the only list of the host veths whose rules must go: kept
    // while a retry may read it. One that can never be read is given up.
    if (read_may_clear(os_errno)) unfinished.emplace_back("the network state record could not be read");
    co_return unfinished;
  }
  // Not text: no retry can read more from it.
  if (!shared_types::is_valid_utf8(*text)) {
    diagnostics.line("delete: warning: the network state record is not UTF-8 text");
    co_return unfinished;
  }
  const auto metadata = state::parse_network_metadata(*text);

  if (metadata.netns && metadata.tap) {
    auto cleaned = co_await network.cleanup_network(*metadata.tap, *metadata.netns, network::PodInterface::Delete);
    if (cleaned) {
      diagnostics.line(fmt::format("delete: cleaned up TAP {} in netns {}", *metadata.tap, *metadata.netns));
    } else {
      diagnostics.line("delete: warning: network cleanup failed: " + cleaned.error().to_string());
      if (!namespace_path_gone(*metadata.netns)) unfinished.push_back("the network cleanup failed");
    }
  }

  const std::string owner_tag = network::owner_tag(id);
  for (const auto& veth : metadata.host_veths) {
    const auto counts = co_await network.remove_rules(veth, owner_tag, metadata.conntrack_limit);
    report_removal(diagnostics, id, veth, counts);
    if (counts.failed != 0 || counts.unreadable_families != 0) {
      unfinished.push_back(fmt::format("connection-limit rules on host veth {} remain", veth));
    }
  }
  co_return unfinished;
}

}  // namespace kelvo::shim::entry
