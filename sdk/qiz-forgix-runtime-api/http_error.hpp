#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/bytes/bytes.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"

namespace qiz::forgix::runtime_api {

// Header bytes that are not UTF-8: a copy of them and where the first bad
// sequence starts.
struct NonUtf8HeaderError {
  kelvo::platform::bytes::Bytes value;
  std::size_t valid_up_to;
  // Nothing when the value ends inside a sequence more bytes could complete.
  std::optional<std::size_t> invalid_length;
};

// An SDK HTTP value could not be built or converted.
class HttpError {
 public:
  enum class Kind {
    InvalidHeaderName,
    InvalidHeaderValue,
    InvalidMethod,
    InvalidStatusCode,
    InvalidUri,
    InvalidUriParts,
    MissingAuthority,
    MissingScheme,
    NonUtf8Header,
  };

  explicit HttpError(Kind kind) : kind_(kind) {}
  // `source`: what made the value invalid, reached through source().
  HttpError(Kind kind, types::BoxError source) : kind_(kind), source_(std::move(source)) {}
  explicit HttpError(NonUtf8HeaderError error) : kind_(Kind::NonUtf8Header), non_utf8_(std::move(error)) {}

  Kind kind() const { return kind_; }
  std::string to_string() const;
  const types::SdkError* source() const { return source_.get(); }
  friend std::string debug_text(const HttpError& error);

 private:
  Kind kind_;
  NonUtf8HeaderError non_utf8_{};
  types::BoxError source_;
};

}  // namespace qiz::forgix::runtime_api
