#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"

namespace qiz::forgix::runtime::client::stalled_stream_protection {

// Puts request bodies under the throughput recorder that the upload check
// reads, and response bodies under the minimum-throughput check, as the
// operation's StalledStreamProtectionConfig asks.
class StalledStreamProtectionInterceptor final : public runtime_api::Intercept {
 public:
  // runtime_api::Intercept
  std::string debug() const override { return "StalledStreamProtectionInterceptor"; }
  std::string_view name() const override { return "StalledStreamProtectionInterceptor"; }
  runtime_api::HookResult modify_before_transmit(runtime_api::RequestViewMut view, const Components& components,
                                                 Bag& cfg) const override;
  runtime_api::HookResult modify_before_deserialization(runtime_api::ResponseViewMut view,
                                                        const Components& components, Bag& cfg) const override;
  std::uint32_t overridden_hooks() const override {
    return runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeTransmit) |
           runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeDeserialization);
  }
};

}  // namespace qiz::forgix::runtime::client::stalled_stream_protection
