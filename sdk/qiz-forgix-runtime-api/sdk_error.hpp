#pragma once

#include <string>
#include <utility>
#include <variant>

#include "sdk/qiz-forgix-runtime-api/connector_error.hpp"
#include "sdk/qiz-forgix-runtime-api/erased_values.hpp"
#include "sdk/qiz-forgix-runtime-api/http_response.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"

namespace qiz::forgix::runtime_api {

// The modelled error seen as an SDK error; a modelled error type other than
// the erased Error provides its own through argument-dependent lookup.
inline const types::SdkError& as_sdk_error(const Error& error) { return error.as_sdk_error(); }
inline types::BoxError into_box_error(Error error) { return std::move(error).into_box(); }

// What the caller of an operation receives when it fails. E is the
// operation's modelled error, R the raw response.
template <class E, class R = HttpResponse>
class SdkError {
 public:
  struct ConstructionFailure {
    types::BoxError source;
  };
  struct TimeoutError {
    types::BoxError source;
  };
  // Keeps the connector error boxed, so that one raised boxed travels on
  // as that very object.
  class DispatchFailure {
   public:
    explicit DispatchFailure(ConnectorError error) : boxed_(types::box_error(std::move(error))) {}
    // `boxed` holds a ConnectorError.
    static DispatchFailure from_boxed(types::BoxError boxed) { return DispatchFailure(std::move(boxed)); }

    const ConnectorError& source() const { return *boxed_->downcast<ConnectorError>(); }
    const types::BoxError& boxed() const { return boxed_; }

   private:
    explicit DispatchFailure(types::BoxError boxed) : boxed_(std::move(boxed)) {}
    types::BoxError boxed_;
  };
  struct ResponseError {
    types::BoxError source;
    R raw;
  };
  struct ServiceError {
    E source;
    R raw;
  };
  using Variant = std::variant<ConstructionFailure, TimeoutError, DispatchFailure, ResponseError, ServiceError>;

  template <class Record>
  requires std::is_constructible_v<Variant, Record> SdkError(Record record) : variant_(std::move(record)) {}

  const Variant& variant() const { return variant_; }
  Variant into_variant() && { return std::move(variant_); }
  template <class V>
  const V* as() const {
    return std::get_if<V>(&variant_);
  }

  // One of five fixed texts, whatever the source.
  std::string to_string() const {
    static constexpr const char* kTexts[] = {"failed to construct request", "request has timed out", "dispatch failure",
                                             "response error", "service error"};
    return kTexts[variant_.index()];
  }

  const types::SdkError* source() const {
    return std::visit(
        [](const auto& record) -> const types::SdkError* {
          using Record = std::decay_t<decltype(record)>;
          if constexpr (std::is_same_v<Record, DispatchFailure>) {
            return record.boxed().get();
          } else if constexpr (std::is_same_v<Record, ServiceError>) {
            return &as_sdk_error(record.source);
          } else {
            return record.source.get();
          }
        },
        variant_);
  }

  // The source as a boxed error; the raw response goes.
  types::BoxError into_source() && {
    return std::visit(
        [](auto&& record) -> types::BoxError {
          using Record = std::decay_t<decltype(record)>;
          if constexpr (std::is_same_v<Record, DispatchFailure>) {
            return record.boxed();
          } else if constexpr (std::is_same_v<Record, ServiceError>) {
            return into_box_error(std::move(record.source));
          } else {
            return std::move(record.source);
          }
        },
        std::move(variant_));
  }

  friend std::string debug_text(const SdkError& error) {
    static constexpr const char* kNames[] = {"ConstructionFailure", "TimeoutError", "DispatchFailure", "ResponseError",
                                             "ServiceError"};
    const std::string name = kNames[error.variant_.index()];
    const std::string fields = std::visit(
        [](const auto& record) -> std::string {
          using Record = std::decay_t<decltype(record)>;
          if constexpr (std::is_same_v<Record, ConstructionFailure> || std::is_same_v<Record, TimeoutError>) {
            return "source: " + record.source->debug();
          } else if constexpr (std::is_same_v<Record, DispatchFailure>) {
            return "source: " + debug_text(record.source());
          } else if constexpr (std::is_same_v<Record, ResponseError>) {
            return "source: " + record.source->debug() + ", raw: " + types::debug_string(record.raw);
          } else {
            return "source: " + types::debug_string(record.source) + ", raw: " + types::debug_string(record.raw);
          }
        },
        error.variant_);
    return name + "(" + name + " { " + fields + " })";
  }

 private:
  Variant variant_;
};

}  // namespace qiz::forgix::runtime_api
