#pragma once

#include <expected>
#include <memory>

#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugins.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

// Applies the client plugins, runs the client interceptors'
// read_before_execution, then the same for the operation; builds the merged
// components (shared by the invocations of plugins whose components are
// fixed), stores the resolved timeout and retry settings in the bag's own
// layer and runs the operation checks. A failing read_before_execution is
// recorded in `ctx` and does not stop the rest.
std::expected<std::shared_ptr<const runtime_api::RuntimeComponents>, types::BoxError> apply_configuration(
    runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg, const runtime_api::RuntimePlugins& plugins);

}  // namespace qiz::forgix::runtime::client::orchestrator
