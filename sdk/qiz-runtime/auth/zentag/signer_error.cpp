/*
 * Builds the signer errors that carry data and turns each error into text. to_string gives the
 * message for people, while debug_text names the kind and its data; both switch over the kind and
 * read only the member that belongs to it.
 */
#include "sdk/qiz-runtime/auth/zentag/signer_error.hpp"

#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::runtime::auth::zentag {

ZentagSignerError ZentagSignerError::wrong_identity_type(qiz::forgix::runtime_api::Identity identity) {
  // The identity must be stored here, since both text functions dereference it for this kind
  // without a check.
  ZentagSignerError error(Kind::WrongIdentityType);
  error.identity_ = std::move(identity);
  return error;
}

ZentagSignerError ZentagSignerError::bad_type_in_endpoint_auth_scheme_config(std::string property) {
  ZentagSignerError error(Kind::BadTypeInEndpointAuthSchemeConfig);
  error.property_ = std::move(property);
  return error;
}

std::string ZentagSignerError::to_string() const {
  switch (kind_) {
    case Kind::MissingOperationSigningConfig:
      return "missing operation signing config";
    case Kind::MissingSigningRegion:
      return "missing signing region";
    case Kind::MissingSigningName:
      return "missing signing name";
    case Kind::WrongIdentityType:
      return "wrong identity type for Zentag/zentagA. Expected QIZ credentials but got `" + debug_text(*identity_) +
             "`";
    case Kind::BadTypeInEndpointAuthSchemeConfig:
      return "unexpected type for `" + property_ + "` in endpoint auth scheme config";
  }
  // Every listed kind returns above; this covers a value outside the enum. A new kind needs a case
  // here and in debug_text, or its text is empty.
  return {};
}

std::string debug_text(const ZentagSignerError& error) {
  using Kind = ZentagSignerError::Kind;
  switch (error.kind_) {
    case Kind::MissingOperationSigningConfig:
      return "MissingOperationSigningConfig";
    case Kind::MissingSigningRegion:
      return "MissingSigningRegion";
    case Kind::MissingSigningName:
      return "MissingSigningName";
    case Kind::WrongIdentityType:
      return "WrongIdentityType(" + debug_text(*error.identity_) + ")";
    case Kind::BadTypeInEndpointAuthSchemeConfig:
      return "BadTypeInEndpointAuthSchemeConfig(" + qiz::forgix::types::quoted_text(error.property_) + ")";
  }
  return {};
}

}  // namespace qiz::runtime::auth::zentag
