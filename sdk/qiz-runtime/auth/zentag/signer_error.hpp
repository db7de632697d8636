/*
 * Describes why signing failed as a kind plus, for two of the kinds, the identity or property name
 * involved. Errors are made through the static factories, which keep kind and data matched.
 */
#pragma once

#include <optional>
#include <string>

#include "sdk/qiz-forgix-runtime-api/identity.hpp"

namespace qiz::runtime::auth::zentag {

// Why the auth-scheme signer could not sign.
class ZentagSignerError {
 public:
  enum class Kind {
    MissingOperationSigningConfig,
    MissingSigningRegion,
    MissingSigningName,
    WrongIdentityType,
    BadTypeInEndpointAuthSchemeConfig,
  };

  static ZentagSignerError missing_operation_signing_config() { return {Kind::MissingOperationSigningConfig}; }
  static ZentagSignerError missing_signing_region() { return {Kind::MissingSigningRegion}; }
  static ZentagSignerError missing_signing_name() { return {Kind::MissingSigningName}; }
  static ZentagSignerError wrong_identity_type(qiz::forgix::runtime_api::Identity identity);
  static ZentagSignerError bad_type_in_endpoint_auth_scheme_config(std::string property);

  Kind kind() const { return kind_; }
  std::string to_string() const;
  friend std::string debug_text(const ZentagSignerError& error);

 private:
  // Left implicit because the factories return a braced kind, which an explicit constructor would
  // reject.
  ZentagSignerError(Kind kind) : kind_(kind) {}

  Kind kind_;
  // Set only for WrongIdentityType.
  std::optional<qiz::forgix::runtime_api::Identity> identity_;
  // Filled only for BadTypeInEndpointAuthSchemeConfig.
  std::string property_;
};

}  // namespace qiz::runtime::auth::zentag
