#include "sdk/qiz-config/opms/client/client.hpp"

#include <memory>
#include <string>
#include <utility>

#include "platform/bytes/utf8.hpp"
#include "sdk/qiz-forgix-runtime-api/ser_de.hpp"
#include "sdk/qiz-forgix-runtime/client/http/connection_poisoning/connection_poisoning_interceptor.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"

namespace qiz::config::opms::client {

namespace {

namespace runtime_api = qiz::forgix::runtime_api;
using GetError = runtime_api::SdkError<OpmsInnerError>;

// GET of the path as the request target, no headers of its own, empty body.
class GetSerializer final : public runtime_api::SerializeRequest {
 public:
  std::string debug() const override { return "OpmsGetSerializer"; }
  std::expected<runtime_api::HttpRequest, types::BoxError> serialize_input(runtime_api::Input input,
                                                                           types::ConfigBag&) const override {
    const std::string* path = input.downcast<std::string>();
    if (!path) types::fatal("correct type");
    auto uri = runtime_api::Uri::parse(*path);
    if (!uri || uri->as_str() != *path) {
      return std::unexpected(types::text_error("the path is not a valid request target"));
    }
    return runtime_api::HttpRequest{.method = "GET", .uri = std::move(*uri), .headers = {}};
  }
};

// A 2xx body as text when it is UTF-8; any other status is BadStatus.
class GetDeserializer final : public runtime_api::DeserializeResponse {
 public:
  std::string debug() const override { return "OpmsGetDeserializer"; }
  runtime_api::DeserializeResult deserialize_nonstreaming(const runtime_api::HttpResponse& response,
                                                          const kelvo::platform::log::Span&) const override {
    if (response.status < 200 || response.status > 299) return failure(OpmsInnerError::BadStatus);
    const auto& bytes = response.body.bytes();
    if (!bytes) types::fatal("non-streaming response");
    if (!kelvo::platform::bytes::is_utf8(bytes->view())) return failure(OpmsInnerError::InvalidUtf8);
    return runtime_api::Output::erase(SensitiveString(std::string(bytes->view())));
  }

 private:
  static runtime_api::DeserializeResult failure(OpmsInnerError::Kind error) {
    return std::unexpected(runtime_api::OrchestratorError::operation(runtime_api::Error::erase(OpmsInnerError(error))));
  }
};

// The OpmsError inside `source`, or Unexpected around it.
OpmsError passed_through_or_unexpected(types::BoxError source) {
  if (const auto* inner = source->downcast<OpmsError>()) return *inner;
  return OpmsError::Unexpected{std::move(source)};
}

OpmsError to_opms_error(GetError error) {
  if (error.as<GetError::TimeoutError>() || error.as<GetError::ResponseError>()) {
    return OpmsError::IoError{types::box_error(std::move(error))};
  }
  if (const auto* dispatch = error.as<GetError::DispatchFailure>()) {
    runtime_api::ConnectorError connector = dispatch->source();
    return passed_through_or_unexpected(std::move(connector).into_source());
  }
  if (const auto* service = error.as<GetError::ServiceError>()) {
    if (service->source == OpmsInnerError::InvalidUtf8) {
      return OpmsError::Unexpected{types::text_error("OPMS returned invalid UTF-8")};
    }
    auto record = std::get<GetError::ServiceError>(std::move(error).into_variant());
    return OpmsError::ErrorResponse{std::make_shared<const runtime_api::HttpResponse>(std::move(record.raw))};
  }
  return passed_through_or_unexpected(std::move(error).into_source());
}

}  // namespace

GetOperation build_get_operation(
    std::vector<runtime_api::SharedRuntimePlugin> client_plugins,
    std::optional<qiz::forgix::runtime::client::defaults::BehaviorVersion> behavior_version) {
  qiz::forgix::runtime::client::orchestrator::OperationBuilder builder;
  builder.service_name("opms").operation_name("get");
  for (auto& plugin : client_plugins) builder.runtime_plugin(std::move(plugin));
  builder.interceptor(runtime_api::SharedInterceptor::make<
                      qiz::forgix::runtime::client::http::connection_poisoning::ConnectionPoisoningInterceptor>());
  if (behavior_version) builder.behavior_version(*behavior_version);
  builder.serializer(runtime_api::SharedRequestSerializer::make<GetSerializer>())
      .deserializer(runtime_api::SharedResponseDeserializer::make<GetDeserializer>());
  return std::move(builder).build<std::string, SensitiveString, OpmsInnerError>();
}

kelvo::platform::Awaitable<std::expected<SensitiveString, OpmsError>> Client::get(
    std::string_view path, kelvo::platform::log::Span parent) const {
  auto result = co_await operation_.invoke(std::string(path), std::move(parent));
  if (!result) co_return std::unexpected(to_opms_error(std::move(result.error())));
  co_return std::move(*result);
}

}  // namespace qiz::config::opms::client
