#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <tuple>

#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor_error.hpp"

namespace qiz::forgix::runtime_api {

namespace detail {

template <Hook H>
inline constexpr auto kHookMember = nullptr;
template <>
inline constexpr auto kHookMember<Hook::ModifyBeforeSerialization> = &Intercept::modify_before_serialization;
template <>
inline constexpr auto kHookMember<Hook::ReadBeforeSerialization> = &Intercept::read_before_serialization;
template <>
inline constexpr auto kHookMember<Hook::ReadAfterSerialization> = &Intercept::read_after_serialization;
template <>
inline constexpr auto kHookMember<Hook::ModifyBeforeRetryLoop> = &Intercept::modify_before_retry_loop;
template <>
inline constexpr auto kHookMember<Hook::ReadBeforeAttempt> = &Intercept::read_before_attempt;
template <>
inline constexpr auto kHookMember<Hook::ModifyBeforeSigning> = &Intercept::modify_before_signing;
template <>
inline constexpr auto kHookMember<Hook::ReadBeforeSigning> = &Intercept::read_before_signing;
template <>
inline constexpr auto kHookMember<Hook::ReadAfterSigning> = &Intercept::read_after_signing;
template <>
inline constexpr auto kHookMember<Hook::ModifyBeforeTransmit> = &Intercept::modify_before_transmit;
template <>
inline constexpr auto kHookMember<Hook::ReadBeforeTransmit> = &Intercept::read_before_transmit;
template <>
inline constexpr auto kHookMember<Hook::ReadAfterTransmit> = &Intercept::read_after_transmit;
template <>
inline constexpr auto kHookMember<Hook::ModifyBeforeDeserialization> = &Intercept::modify_before_deserialization;
template <>
inline constexpr auto kHookMember<Hook::ReadBeforeDeserialization> = &Intercept::read_before_deserialization;
template <>
inline constexpr auto kHookMember<Hook::ReadAfterDeserialization> = &Intercept::read_after_deserialization;
template <>
inline constexpr auto kHookMember<Hook::ModifyBeforeAttemptCompletion> = &Intercept::modify_before_attempt_completion;
template <>
inline constexpr auto kHookMember<Hook::ReadAfterAttempt> = &Intercept::read_after_attempt;
template <>
inline constexpr auto kHookMember<Hook::ModifyBeforeCompletion> = &Intercept::modify_before_completion;
template <>
inline constexpr auto kHookMember<Hook::ReadAfterExecution> = &Intercept::read_after_execution;

template <class Member>
struct MemberView;
template <class View>
struct MemberView<HookResult (Intercept::*)(View, const RuntimeComponents&, types::ConfigBag&) const> {
  using type = View;
};

}  // namespace detail

// The view hook H receives.
template <Hook H>
using HookView = typename detail::MemberView<std::remove_const_t<decltype(detail::kHookMember<H>)>>::type;

// Runs one hook over a list of interceptors, in list order. A failure does
// not stop the run: the last failure comes back with its interceptor's name,
// earlier ones are logged at debug level and dropped.
class Interceptors {
 public:
  explicit Interceptors(std::span<const SharedInterceptor> interceptors) : interceptors_(interceptors) {}

  // `of_operation` says whose list this is, for the log only.
  std::expected<void, InterceptorError> read_before_execution(bool of_operation, ReadInputView view,
                                                              types::ConfigBag& cfg) const;

  template <Hook H>
  requires(H != Hook::ReadBeforeExecution) std::expected<void, InterceptorError> run_hook(
      HookView<H> view, const RuntimeComponents& components, types::ConfigBag& cfg)
  const {
    // One captured reference keeps the call within std::function's own storage.
    const auto args = std::tie(view, components, cfg);
    return run(H, "", cfg, [&args](const Intercept& interceptor) {
      const auto& [hook_view, hook_components, hook_cfg] = args;
      return (interceptor.*detail::kHookMember<H>)(hook_view, hook_components, hook_cfg);
    });
  }

 private:
  using Call = std::function<HookResult(const Intercept&)>;
  std::expected<void, InterceptorError> run(Hook hook, std::string_view owner, const types::ConfigBag& cfg,
                                            const Call& call) const;

  std::span<const SharedInterceptor> interceptors_;
};

}  // namespace qiz::forgix::runtime_api
