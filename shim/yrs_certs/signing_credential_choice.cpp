/*
 * Asks pod identity first and the instance role only when that fails, so the role's provider is
 * not called once the first source has answered. The pod-identity error goes no further than the
 * log; the caller sees an error only when the role fails too, and then it is the role's.
 */
#include "shim/yrs_certs/signing_credential_choice.hpp"

#include "platform/log/logger.hpp"
#include "shim/yrs_certs/log_target.hpp"

namespace kelvo::shim::yrs_certs {

platform::Awaitable<platform::Result<SigningCredentials>> load_signing_credentials(
    const PodIdentitySource& pod_identity, const qiz::credential_types::ProvideCredentials& instance_role) {
  auto pod_credentials = co_await fetch_pod_identity_credentials(pod_identity);
  if (pod_credentials) co_return std::move(*pod_credentials);
  platform::log::warn(kLogTarget, "yrs_certs: DaemonSet token path unavailable ({}), falling back to OPMS",
                      pod_credentials.error().to_string());
  auto future = instance_role.provide_credentials({});
  auto provided = co_await std::move(future).get();
  if (!provided) co_return std::unexpected(fetch_opms_credentials(provided.error()));
  // An absent token stays absent instead of becoming an empty string.
  std::optional<std::string> session_token;
  if (const auto token = provided->session_token()) session_token = std::string(*token);
  co_return SigningCredentials{std::string(provided->access_key_id()), std::string(provided->secret_access_key()),
                               std::move(session_token)};
}

}  // namespace kelvo::shim::yrs_certs
