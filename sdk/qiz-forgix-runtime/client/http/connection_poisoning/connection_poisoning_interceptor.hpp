#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"

namespace qiz::forgix::runtime::client::http::connection_poisoning {

// Keeps a pooled connection that carried a transient failure from being
// reused: each attempt's request gets a fresh capture cell for the connector
// to fill, and after deserialization a transient verdict of the retry
// classifiers poisons the connection recorded there.
class ConnectionPoisoningInterceptor final : public runtime_api::Intercept {
 public:
  // runtime_api::Intercept
  std::string debug() const override { return "ConnectionPoisoningInterceptor"; }
  std::string_view name() const override { return "ConnectionPoisoningInterceptor"; }
  runtime_api::HookResult modify_before_transmit(runtime_api::RequestViewMut view, const Components&,
                                                 Bag& cfg) const override;
  runtime_api::HookResult read_after_deserialization(runtime_api::ReadOutputView view, const Components& components,
                                                     Bag& cfg) const override;
  std::uint32_t overridden_hooks() const override {
    return runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeTransmit) |
           runtime_api::hook_bit(runtime_api::Hook::ReadAfterDeserialization);
  }
};

}  // namespace qiz::forgix::runtime::client::http::connection_poisoning
