#pragma once

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "sdk/qiz-credential-types/provide_credentials.hpp"
#include "shim/yrs_certs/pod_identity.hpp"
#include "shim/yrs_certs/signing_credentials.hpp"

namespace kelvo::shim::yrs_certs {

// The CSI node's pod-identity credentials, else, with a warning naming why,
// the instance role's from `instance_role` (the instance-metadata provider).
// Asked anew on every call: nothing is cached. Both must outlive the call.
platform::Awaitable<platform::Result<SigningCredentials>> load_signing_credentials(
    const PodIdentitySource& pod_identity, const qiz::credential_types::ProvideCredentials& instance_role);

}  // namespace kelvo::shim::yrs_certs
