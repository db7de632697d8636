#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "sdk/qiz-forgix-runtime-api/http_response.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"

namespace qiz::config::opms::client {

namespace types = qiz::forgix::types;

// The modelled error of the "get" operation; it never reaches a caller of
// Client::get, which converts it.
class OpmsInnerError {
 public:
  enum class Kind : std::uint8_t { BadStatus, InvalidUtf8 };
  static constexpr Kind BadStatus = Kind::BadStatus;
  static constexpr Kind InvalidUtf8 = Kind::InvalidUtf8;

  OpmsInnerError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }

  // "failing status code returned from OPMS", "OPMS did not return valid UTF-8"
  std::string to_string() const;
  friend std::string debug_text(const OpmsInnerError& error) {
    return error.kind_ == Kind::BadStatus ? "BadStatus" : "InvalidUtf8";
  }
  friend bool operator==(const OpmsInnerError&, const OpmsInnerError&) = default;

 private:
  Kind kind_;
};

// The modelled error seen as an SDK error, for the SDK error that carries it.
const types::SdkError& as_sdk_error(const OpmsInnerError& error);
inline types::BoxError into_box_error(OpmsInnerError error) { return types::box_error(error); }

// The metadata client's error.
class OpmsError {
 public:
  struct FailedToLoadToken {
    types::BoxError source;
  };
  // The raw response is shared so that the error can be passed on by copy.
  struct ErrorResponse {
    std::shared_ptr<const qiz::forgix::runtime_api::HttpResponse> raw;
  };
  struct IoError {
    types::BoxError source;
  };
  struct Unexpected {
    types::BoxError source;
  };
  using Variant = std::variant<FailedToLoadToken, ErrorResponse, IoError, Unexpected>;

  template <class Record>
    requires std::is_constructible_v<Variant, Record>
  OpmsError(Record record) : variant_(std::move(record)) {}

  const Variant& variant() const { return variant_; }
  template <class V>
  const V* as() const {
    return std::get_if<V>(&variant_);
  }

  std::string to_string() const;
  const types::SdkError* source() const;
  friend std::string debug_text(const OpmsError& error);

 private:
  Variant variant_;
};

}  // namespace qiz::config::opms::client
