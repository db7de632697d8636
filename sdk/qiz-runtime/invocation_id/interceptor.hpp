#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/random/wyrand.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"
#include "sdk/qiz-forgix-types/shared_handle.hpp"

namespace qiz::runtime::invocation_id {

namespace runtime_api = qiz::forgix::runtime_api;
namespace types = qiz::forgix::types;

// The id every attempt of one operation carries (vrx-sdk-invocation-id).
struct InvocationId {
  std::string value;

  friend std::string debug_text(const InvocationId& id) { return "InvocationId(\"" + id.value + "\")"; }
};

// Makes operation ids: an error, no id, or an id.
class InvocationIdGenerator {
 public:
  virtual ~InvocationIdGenerator() = default;
  virtual std::string debug() const = 0;
  virtual std::expected<std::optional<InvocationId>, types::BoxError> new_invocation_id() const = 0;
};

// In the bag, it replaces the interceptor's own generator.
using SharedInvocationIdGenerator = types::SharedHandle<InvocationIdGenerator, "SharedInvocationIdGenerator">;

// Random version-4 UUIDs from a wyrand generator seeded by the building
// thread's own; the lock is held for the two draws of one id.
class DefaultInvocationIdGenerator final : public InvocationIdGenerator {
 public:
  DefaultInvocationIdGenerator() : rng_(kelvo::platform::random::thread_wyrand().next()) {}

  std::string debug() const override { return "DefaultInvocationIdGenerator { rng: Mutex { .. } }"; }
  std::expected<std::optional<InvocationId>, types::BoxError> new_invocation_id() const override;

 private:
  mutable std::mutex mutex_;
  mutable kelvo::platform::random::Wyrand rng_;
};

// Gives each operation one id before its first attempt and sends it on every attempt.
class InvocationIdInterceptor final : public runtime_api::Intercept {
 public:
  InvocationIdInterceptor() : default_(std::make_shared<DefaultInvocationIdGenerator>()) {}

  std::string debug() const override { return "InvocationIdInterceptor { default: " + default_->debug() + " }"; }
  std::string_view name() const override { return "InvocationIdInterceptor"; }

  runtime_api::HookResult modify_before_retry_loop(runtime_api::RequestViewMut, const Components&,
                                                   Bag& cfg) const override;
  runtime_api::HookResult modify_before_transmit(runtime_api::RequestViewMut context, const Components&,
                                                 Bag& cfg) const override;

  std::uint32_t overridden_hooks() const override {
    return runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeRetryLoop) |
           runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeTransmit);
  }

 private:
  std::shared_ptr<const DefaultInvocationIdGenerator> default_;
};

}  // namespace qiz::runtime::invocation_id
