#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"
#include "sdk/qiz-forgix-types/sdk_body.hpp"

namespace qiz::forgix::runtime::client::http::body {

// A body ended with more or fewer bytes than its content-length announced.
struct ContentLengthError {
  std::uint64_t expected;
  std::uint64_t received;

  std::string to_string() const;
  friend std::string debug_text(const ContentLengthError& error);
};

// In the bag: the response of this operation's GET has its length checked.
struct EnableContentLengthEnforcement {
  friend std::string debug_text(const EnableContentLengthEnforcement&) { return "EnableContentLengthEnforcement"; }
};

// Counts a body's data bytes and fails its end when they differ from the
// expected length. Trailers are not counted.
class LengthCheckingBody final : public types::BodyStream {
 public:
  LengthCheckingBody(types::SdkBody body, std::uint64_t expected_length)
      : body_(std::move(body)), expected_length_(expected_length) {}

  // `body` with its length checked; a retryable body stays retryable and each
  // rebuild counts from zero again.
  static types::SdkBody wrap(types::SdkBody body, std::uint64_t expected_length);

  // types::BodyStream
  types::Poll<types::Frame> poll_frame(const types::Waker& waker) override;
  bool is_end_stream() const override { return body_.is_end_stream(); }
  types::SizeHint size_hint() const override { return body_.size_hint(); }

 private:
  types::SdkBody body_;
  std::uint64_t expected_length_;
  std::uint64_t received_ = 0;
};

// Marks GET requests, then puts their response body under the length check.
class EnforceContentLengthInterceptor final : public runtime_api::Intercept {
 public:
  // runtime_api::Intercept
  std::string debug() const override { return "EnforceContentLengthInterceptor"; }
  std::string_view name() const override { return "EnforceContentLength"; }
  runtime_api::HookResult read_before_transmit(runtime_api::ReadRequestView view, const Components&,
                                               Bag& cfg) const override;
  runtime_api::HookResult modify_before_deserialization(runtime_api::ResponseViewMut view, const Components&,
                                                        Bag& cfg) const override;
  std::uint32_t overridden_hooks() const override {
    return runtime_api::hook_bit(runtime_api::Hook::ReadBeforeTransmit) |
           runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeDeserialization);
  }
};

// Installs EnforceContentLengthInterceptor for every operation.
class EnforceContentLengthRuntimePlugin final : public runtime_api::RuntimePlugin {
 public:
  // runtime_api::RuntimePlugin
  std::string debug() const override { return "EnforceContentLengthRuntimePlugin"; }
  std::shared_ptr<const runtime_api::RuntimeComponentsBuilder> runtime_components(
      const runtime_api::RuntimeComponentsBuilder& current) const override;
  bool fixed_components() const override { return true; }
};

}  // namespace qiz::forgix::runtime::client::http::body
