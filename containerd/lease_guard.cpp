#include "containerd/lease_guard.hpp"

#include "containerd/leases.hpp"
#include "containerd/request_metadata.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/spawn.hpp"
#include "shared-types/utc_time.hpp"

namespace kelvo::containerd {

std::string abandoned_lease_expiry(std::chrono::system_clock::time_point now) {
  return shared_types::utc_seconds_text(now + kAbandonedLeaseExpiry) + "Z";
}

platform::Awaitable<void> LeaseGuard::release() {
  armed_ = false;
  co_await delete_lease(containerd_, kK8sNamespace, id_, false);
}

LeaseGuard::~LeaseGuard() {
  if (!armed_) return;
  auto release = [containerd = containerd_, id = id_]() -> platform::Awaitable<void> {
    co_await delete_lease(containerd, kK8sNamespace, id, false);
  };
  platform::async::spawn(executor_, platform::async::CancellationToken(), "delete lease", std::move(release));
}

}  // namespace kelvo::containerd
