#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/error/error.hpp"

// The registry client's one error type. Each variant displays a fixed text.
namespace kelvo::registry {

class RegistryError {
 public:
  struct InvalidReference {
    std::string text;
  };
  // The reference as passed in: an image id, which names no repository.
  struct ImageIdReference {
    std::string reference;
  };
  // The HTTP client's error, shown as it is.
  struct Http {
    platform::Error error;
  };
  struct Status {
    std::uint16_t status = 0;
    std::string url;
    std::string body;
  };
  struct Auth {
    std::string text;
  };
  struct Parse {
    std::string text;
  };
  struct PlatformNotFound {
    std::string arch;
  };
  struct DigestMismatch {
    std::string expected;
    std::string actual;
  };
  struct SizeMismatch {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
  };
  struct BodyTooLarge {
    std::uint64_t cap = 0;
    std::string url;
  };
  struct Ingest {
    std::string text;
  };
  using Variant = std::variant<InvalidReference, ImageIdReference, Http, Status, Auth, Parse, PlatformNotFound,
                               DigestMismatch, SizeMismatch, BodyTooLarge, Ingest>;

  template <class Kind>
    requires std::is_constructible_v<Variant, Kind>
  RegistryError(Kind kind) : value(std::move(kind)) {}  // NOLINT(google-explicit-constructor): each kind is an error

  Variant value;

  std::string to_string() const;
};

// "404 Not Found"; the number and "<unknown status code>" for a code without a standard reason phrase.
std::string status_line(std::uint16_t status);

}  // namespace kelvo::registry
