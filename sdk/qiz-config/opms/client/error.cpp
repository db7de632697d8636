#include "sdk/qiz-config/opms/client/error.hpp"

namespace qiz::config::opms::client {

std::string OpmsInnerError::to_string() const {
  return kind_ == Kind::BadStatus ? "failing status code returned from OPMS" : "OPMS did not return valid UTF-8";
}

const types::SdkError& as_sdk_error(const OpmsInnerError& error) {
  static const auto bad_status = types::box_error(OpmsInnerError(OpmsInnerError::BadStatus));
  static const auto invalid_utf8 = types::box_error(OpmsInnerError(OpmsInnerError::InvalidUtf8));
  return error.kind() == OpmsInnerError::BadStatus ? *bad_status : *invalid_utf8;
}

std::string OpmsError::to_string() const {
  return std::visit(
      [](const auto& record) -> std::string {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, FailedToLoadToken>) {
          return "failed to load OPMS session token";
        } else if constexpr (std::is_same_v<Record, ErrorResponse>) {
          return "error response from OPMS (code: " + std::to_string(record.raw->status) +
                 "). " + debug_text(*record.raw);
        } else if constexpr (std::is_same_v<Record, IoError>) {
          return "an IO error occurred communicating with OPMS";
        } else {
          return "an unexpected error occurred communicating with OPMS";
        }
      },
      variant_);
}

const types::SdkError* OpmsError::source() const {
  return std::visit(
      [](const auto& record) -> const types::SdkError* {
        if constexpr (std::is_same_v<std::decay_t<decltype(record)>, ErrorResponse>) {
          return nullptr;
        } else {
          return record.source.get();
        }
      },
      variant_);
}

std::string debug_text(const OpmsError& error) {
  return std::visit(
      [](const auto& record) -> std::string {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, OpmsError::ErrorResponse>) {
          return "ErrorResponse(ErrorResponse { raw: " + debug_text(*record.raw) + " })";
        } else {
          constexpr const char* name = std::is_same_v<Record, OpmsError::FailedToLoadToken> ? "FailedToLoadToken"
                                       : std::is_same_v<Record, OpmsError::IoError>         ? "IoError"
                                                                                            : "Unexpected";
          return std::string(name) + "(" + name + " { source: " + record.source->debug() + " })";
        }
      },
      error.variant_);
}

}  // namespace qiz::config::opms::client
