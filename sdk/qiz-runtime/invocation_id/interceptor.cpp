#include "sdk/qiz-runtime/invocation_id/interceptor.hpp"

#include "shared-types/uuid.hpp"

namespace qiz::runtime::invocation_id {

std::expected<std::optional<InvocationId>, types::BoxError> DefaultInvocationIdGenerator::new_invocation_id() const {
  kelvo::shared_types::UuidBytes bytes{};
  {
    std::lock_guard lock(mutex_);
    for (std::size_t word = 0; word < 2; ++word) {
      const std::uint64_t value = rng_.next();
      for (std::size_t i = 0; i < 8; ++i) bytes[word * 8 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  return InvocationId{kelvo::shared_types::uuid_text(bytes)};
}

runtime_api::HookResult InvocationIdInterceptor::modify_before_retry_loop(runtime_api::RequestViewMut,
                                                                          const Components&, Bag& cfg) const {
  const auto* from_bag = cfg.load<SharedInvocationIdGenerator>();
  auto id = from_bag ? (*from_bag)->new_invocation_id() : default_->new_invocation_id();
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id) cfg.interceptor_state().store_put(std::move(**id));
  return {};
}

runtime_api::HookResult InvocationIdInterceptor::modify_before_transmit(runtime_api::RequestViewMut context,
                                                                        const Components&, Bag& cfg) const {
  runtime_api::HttpRequest& request = context.request_mut();
  const auto* id = cfg.load<InvocationId>();
  if (!id) return {};
  auto appended = request.headers.append("vrx-sdk-invocation-id", id->value);
  if (!appended) return std::unexpected(types::box_error(std::move(appended.error())));
  return {};
}

}  // namespace qiz::runtime::invocation_id
