#include "sdk/qiz-forgix-runtime/client/metrics/operation_telemetry.hpp"

#include <fmt/format.h>

namespace qiz::forgix::runtime::client::metrics {

OperationTelemetry OperationTelemetry::create(const telemetry::TelemetryProvider& provider, std::string_view scope) {
  const auto meter = provider.meter_provider().get_meter(scope, nullptr);
  auto histogram = [&](const char* name, const char* description, const char* unit) {
    return meter->create_histogram({name, description, unit});
  };
  return OperationTelemetry{
      .operation_duration = histogram(
          "forgix.client.call.duration",
          "Overall call duration (including retries and time to send or receive request and response body)", "s"),
      .attempt_duration = histogram("forgix.client.call.attempt.duration",
                                    "The time it takes to connect to the service, send the request, and get back HTTP "
                                    "status code and headers (including time queued waiting to be sent)",
                                    "s"),
      .connection_acquisition_duration =
          histogram("forgix.client.http.connections.acquire_duration",
                    "Time spent acquiring the connection that accepted the request", "s"),
      .request_body_size =
          histogram("forgix.client.call.request.size", "Size of the transferred request body, in bytes", "By"),
      .response_body_size =
          histogram("forgix.client.call.response.size", "Size of the transferred response body, in bytes", "By"),
  };
}

std::string debug_text(const OperationTelemetry& telemetry) {
  return fmt::format(
      "OperationTelemetry {{ operation_duration: {}, attempt_duration: {}, connection_acquisition_duration: {}, "
      "request_body_size: {}, response_body_size: {} }}",
      telemetry.operation_duration->debug(), telemetry.attempt_duration->debug(),
      telemetry.connection_acquisition_duration->debug(), telemetry.request_body_size->debug(),
      telemetry.response_body_size->debug());
}

}  // namespace qiz::forgix::runtime::client::metrics
