/*
 * Empties the guard list before the first await, so a second call finds nothing to release.
 */
#include "shim/sandbox/host_networking.hpp"

namespace kelvo::shim::sandbox {

platform::Awaitable<void> release_guards(HostNetwork& host) {
  auto guards = std::exchange(host.guards, {});
  for (auto& guard : guards) co_await guard->release();
}

}  // namespace kelvo::shim::sandbox
