// Create's tests place pods under the fixed kubelet and pod roots in /var/lib:
// this program gets its own mount namespace with a tmpfs there.
#include "platform/testing/private_mounts.hpp"

namespace {

[[maybe_unused]] auto* const kPrivateVarLib =
    ::testing::AddGlobalTestEnvironment(new kelvo::platform::testing::PrivateMounts("/var/lib"));

}  // namespace
