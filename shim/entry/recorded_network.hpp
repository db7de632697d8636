#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shim/entry/diagnostics.hpp"
#include "shim/entry/state_record.hpp"
#include "shim/network/network_cleanup.hpp"

namespace kelvo::shim::entry {

// Tears down the host networking that the network state record in
// `state_dir`, read with `read_record`, describes: the links in the pod's
// namespace when the record names both namespace and TAP, then the
// connection-limit rules on each host veth. Reports each step on
// `diagnostics`. Returns why that networking is not known to be gone (empty
// once it is), for a later run to retry: a read that may succeed later is
// one; a missing record describes nothing, and one that can never be read or
// is no text is only reported.
platform::Awaitable<std::vector<std::string>> clean_recorded_network(std::filesystem::path state_dir,
                                                                     const shared_types::SandboxId& id,
                                                                     network::NetworkCleanup& network,
                                                                     const ReadRecord& read_record,
                                                                     Diagnostics diagnostics);

}  // namespace kelvo::shim::entry
