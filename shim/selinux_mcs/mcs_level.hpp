#pragma once

#include <optional>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/async/guarded.hpp"
#include "shim/oci/spec.hpp"

namespace kelvo::shim::selinux_mcs {

// The one MCS level every container of a sandbox runs with in the guest:
// learned from the first container whose labels carry an acceptable level,
// never changed afterwards, and written into the labels of every later one.
class McsLevel {
 public:
  // Learns the level from `spec` while none is known (the spec stays as it
  // is), or rewrites the process label, the mount label and the context
  // mount options of `spec` to the known level. Concurrent callers take
  // turns, so exactly one of them learns.
  platform::Awaitable<void> apply(oci::Spec& spec);

  // The learned level; empty while none is known.
  platform::Awaitable<std::string> current();

 private:
  platform::async::Guarded<std::optional<std::string>> level_;
};

}  // namespace kelvo::shim::selinux_mcs
