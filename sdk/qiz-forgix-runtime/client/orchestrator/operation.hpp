#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugins.hpp"
#include "sdk/qiz-forgix-runtime-api/ser_de.hpp"
#include "sdk/qiz-forgix-runtime/client/defaults/behavior_version.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/invoke.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

namespace detail {

// The typed form of an erased SDK error; the modelled error must be an E.
template <class E>
runtime_api::SdkError<E> typed_error(InvokeError error) {
  using Typed = runtime_api::SdkError<E>;
  return std::visit(
      [](auto&& record) -> Typed {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, InvokeError::ConstructionFailure>) {
          return typename Typed::ConstructionFailure{std::move(record.source)};
        } else if constexpr (std::is_same_v<Record, InvokeError::TimeoutError>) {
          return typename Typed::TimeoutError{std::move(record.source)};
        } else if constexpr (std::is_same_v<Record, InvokeError::DispatchFailure>) {
          return Typed::DispatchFailure::from_boxed(record.boxed());
        } else if constexpr (std::is_same_v<Record, InvokeError::ResponseError>) {
          return typename Typed::ResponseError{std::move(record.source), std::move(record.raw)};
        } else {
          const E* modelled = record.source.template downcast<E>();
          if (!modelled) types::fatal("correct type");
          return typename Typed::ServiceError{*modelled, std::move(record.raw)};
        }
      },
      std::move(error).into_variant());
}

}  // namespace detail

// One prepared operation, typed by its input, output and modelled error;
// reusable for any number of invocations, also concurrent ones.
template <class I, class O, class E>
class Operation {
 public:
  Operation(std::string service_name, std::string operation_name, runtime_api::RuntimePlugins plugins)
      : plugins_(std::move(plugins)),
        service_name_(std::move(service_name)),
        operation_name_(std::move(operation_name)) {}

  // Runs inside the span "invoke", a child of `parent` (the caller's span),
  // which every record written during the call is written in.
  kelvo::platform::Awaitable<std::expected<O, runtime_api::SdkError<E>>> invoke(
      I input, kelvo::platform::log::Span parent = {}) const {
    namespace log = kelvo::platform::log;
    log::Span span(log::Level::Debug, kInvokeLogTarget, "invoke", invoke_fields(), parent);
    auto result = co_await orchestrator::invoke(service_name_, operation_name_,
                                                runtime_api::Input::erase(std::move(input)), plugins_, std::move(span));
    if (!result) co_return std::unexpected(detail::typed_error<E>(std::move(result.error())));
    const O* output = result->template downcast<O>();
    if (!output) types::fatal("correct type");
    co_return *output;
  }

  const runtime_api::RuntimePlugins& runtime_plugins() const { return plugins_; }
  const std::string& service_name() const { return service_name_; }
  const std::string& operation_name() const { return operation_name_; }

 private:
  static constexpr std::string_view kInvokeLogTarget = "qiz_forgix_runtime::client::orchestrator::operation";

  // The invoke span's fields, rendered only when that span is written.
  std::vector<kelvo::platform::log::Field> invoke_fields() const {
    namespace log = kelvo::platform::log;
    if (!log::log_enabled(log::Level::Debug, kInvokeLogTarget)) return {};
    return {{"rpc.service", service_name_}, {"rpc.method", operation_name_}};
  }

  runtime_api::RuntimePlugins plugins_;
  std::string service_name_;
  std::string operation_name_;
};

// Prepares an Operation: both names are required.
class OperationBuilder {
 public:
  OperationBuilder& service_name(std::string name);
  OperationBuilder& operation_name(std::string name);
  // Client plugins, applied in the order added.
  OperationBuilder& runtime_plugin(runtime_api::SharedRuntimePlugin plugin);
  // The "noAuth" scheme, its identity resolver and a signer that changes nothing.
  OperationBuilder& no_auth();
  OperationBuilder& interceptor(runtime_api::SharedInterceptor interceptor);
  OperationBuilder& serializer(runtime_api::SharedRequestSerializer serializer);
  OperationBuilder& deserializer(runtime_api::SharedResponseDeserializer deserializer);
  OperationBuilder& behavior_version(defaults::BehaviorVersion version);

  template <class I, class O, class E>
  Operation<I, O, E> build() && {
    auto plugins = build_plugins();
    return Operation<I, O, E>(std::move(*service_name_), std::move(*operation_name_), std::move(plugins));
  }

 private:
  // The default plugins (the service name as retry partition), the client
  // plugins, then the operation's own layer and components.
  runtime_api::RuntimePlugins build_plugins();

  std::optional<std::string> service_name_;
  std::optional<std::string> operation_name_;
  std::vector<runtime_api::SharedRuntimePlugin> plugins_;
  types::Layer config_{"operation"};
  runtime_api::RuntimeComponentsBuilder components_{"operation"};
  std::optional<defaults::BehaviorVersion> behavior_version_;
};

}  // namespace qiz::forgix::runtime::client::orchestrator
