#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/async/guarded.hpp"
#include "shim/events/event_publisher.hpp"

namespace kelvo::shim::sandbox {

// What the sandbox reports to containerd's events service: the namespace its
// events go under and the publisher. Copies share the OOM counts, so that the
// guest's OOM watcher and the exit monitors publish one kill once.
struct SandboxEvents {
  using OomCounts = platform::async::Guarded<std::map<std::string, std::uint64_t>>;

  std::string namespace_name;
  std::shared_ptr<events::EventPublisher> publisher;
  // The last OOM-kill count published per container id; an absent entry is 0.
  std::shared_ptr<OomCounts> oom_counts = std::make_shared<OomCounts>();
};

}  // namespace kelvo::shim::sandbox
