#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"

namespace qiz::runtime::service_clock_skew {

namespace runtime_api = qiz::forgix::runtime_api;

// Measures how far the service's clock is from ours on each response's Date
// and hands the latest measurement to the next attempts and operations of
// the client. Copies share the client's skew.
class ServiceClockSkewInterceptor final : public runtime_api::Intercept {
 public:
  ServiceClockSkewInterceptor() : client_skew_(std::make_shared<ClientSkew>()) {}

  std::string debug() const override;
  std::string_view name() const override { return "ServiceClockSkewInterceptor"; }

  runtime_api::HookResult modify_before_retry_loop(runtime_api::RequestViewMut, const Components&,
                                                   Bag& cfg) const override;
  runtime_api::HookResult read_before_transmit(runtime_api::ReadRequestView, const Components& components,
                                               Bag& cfg) const override;
  runtime_api::HookResult modify_before_deserialization(runtime_api::ResponseViewMut context,
                                                        const Components& components, Bag& cfg) const override;

  std::uint32_t overridden_hooks() const override {
    return runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeRetryLoop) |
           runtime_api::hook_bit(runtime_api::Hook::ReadBeforeTransmit) |
           runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeDeserialization);
  }

 private:
  struct ClientSkew {
    std::mutex mutex;
    std::int64_t millis = 0;
  };
  std::int64_t client_skew() const;

  std::shared_ptr<ClientSkew> client_skew_;
};

}  // namespace qiz::runtime::service_clock_skew
