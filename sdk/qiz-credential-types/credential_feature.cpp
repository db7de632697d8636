#include "sdk/qiz-credential-types/credential_feature.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-error/debug_text.hpp"

namespace qiz::credential_types {

std::string debug_text(CredentialFeature feature) {
  if (feature == kResolvedAccountId) return "ResolvedAccountId";
  if (feature == kCredentialsOpms) return "CredentialsOpms";
  return fmt::format("CredentialFeature({})", feature.value);
}

std::string debug_text(const CredentialFeatureList& list) { return forgix::types::debug_string(list.items); }

}  // namespace qiz::credential_types
