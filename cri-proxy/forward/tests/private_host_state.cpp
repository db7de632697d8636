// The real containerd's runc shims keep their sockets in /run/containerd/s:
// this program keeps /run and /var/lib in its own mount namespace.
#include <gtest/gtest.h>

#include "platform/testing/private_mounts.hpp"

namespace kelvo::cri_proxy::forward {
namespace {

[[maybe_unused]] auto* const kPrivateHostState =
    ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateHostState());

}  // namespace
}  // namespace kelvo::cri_proxy::forward
