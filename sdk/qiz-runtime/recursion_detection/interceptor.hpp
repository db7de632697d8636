#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"
#include "sdk/qiz-forgix-types/env.hpp"

namespace qiz::runtime::recursion_detection {

namespace runtime_api = qiz::forgix::runtime_api;

// Carries the trace id of a surrounding serverless function run into the
// request, so that the service can spot a function calling itself.
class RecursionDetectionInterceptor final : public runtime_api::Intercept {
 public:
  explicit RecursionDetectionInterceptor(qiz::forgix::types::Env env = qiz::forgix::types::Env::real())
      : env_(std::move(env)) {}

  std::string debug() const override { return "RecursionDetectionInterceptor { env: Env }"; }
  std::string_view name() const override { return "RecursionDetectionInterceptor"; }

  runtime_api::HookResult modify_before_signing(runtime_api::RequestViewMut context, const Components&,
                                                Bag&) const override;

  std::uint32_t overridden_hooks() const override {
    return runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeSigning);
  }

 private:
  qiz::forgix::types::Env env_;
};

}  // namespace qiz::runtime::recursion_detection
