#pragma once

#include <optional>
#include <string_view>

#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-telemetry/attributes.hpp"
#include "sdk/qiz-forgix-types/config_bag.hpp"

namespace qiz::forgix::runtime::client::metrics {

// `rpc.service` and `rpc.method` of the operation; nothing without its Metadata.
std::optional<telemetry::Attributes> operation_attributes(const types::ConfigBag& cfg);

// The `error.type` value of a failed operation: "operation", "timeout",
// "connector", "response" or "other".
std::string_view error_type(const runtime_api::OrchestratorError& error);

}  // namespace qiz::forgix::runtime::client::metrics
