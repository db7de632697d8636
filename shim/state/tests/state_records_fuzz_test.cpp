#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared-types/unicode.hpp"
#include "shim/state/network_metadata.hpp"
#include "shim/state/vm_pid.hpp"

namespace state = kelvo::shim::state;

// Any bytes, read as either record: the readers never crash, and whatever
// they accept is written back to a text they read the same way.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto record = state::parse_persisted_vm_pid(text)) {
    const auto again = state::parse_persisted_vm_pid(state::format_persisted_vm_pid(*record));
    if (!again || *again != *record) std::abort();
  }

  const auto metadata = state::parse_network_metadata(text);
  if (metadata.netns && metadata.tap && kelvo::shared_types::is_valid_utf8(*metadata.netns)) {
    // Values holding a "\r" are refused by the writer; the rest round-trip.
    if (const auto written = state::format_network_metadata(*metadata.netns, *metadata.tap, metadata.host_veths)) {
      auto expected = metadata;
      expected.conntrack_limit = false;
      if (state::parse_network_metadata(*written) != expected) std::abort();
    }
  }
  return 0;
}
