#pragma once

#include <expected>

#include "sdk/qiz-forgix-runtime-api/http_request.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/config_bag.hpp"
#include "sdk/qiz-forgix-types/endpoint.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

// Points the serialized request at the resolved endpoint: the bag's optional
// host prefix, the endpoint's scheme and authority, its path in front of the
// request's path and query, and its headers in place of the request's.
// `request` is set during serialization; null stops the program.
std::expected<void, types::BoxError> apply_endpoint(const types::Endpoint& endpoint,
                                                    runtime_api::HttpRequest* request,
                                                    const types::ConfigBag& cfg);

}  // namespace qiz::forgix::runtime::client::orchestrator
