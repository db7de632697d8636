#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"

namespace qiz::runtime::request_info {

namespace runtime_api = qiz::forgix::runtime_api;

// Tells the service which attempt this is, how many are allowed and, on
// retries, until when the client waits for the answer (vrx-sdk-request).
class RequestInfoInterceptor final : public runtime_api::Intercept {
 public:
  std::string debug() const override { return "RequestInfoInterceptor"; }
  std::string_view name() const override { return "RequestInfoInterceptor"; }

  runtime_api::HookResult modify_before_transmit(runtime_api::RequestViewMut context, const Components& components,
                                                 Bag& cfg) const override;

  std::uint32_t overridden_hooks() const override {
    return runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeTransmit);
  }
};

}  // namespace qiz::runtime::request_info
