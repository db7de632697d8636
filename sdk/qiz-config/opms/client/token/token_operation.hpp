#pragma once

#include "sdk/qiz-config/opms/client/token/token.hpp"
#include "sdk/qiz-config/opms/client/token_error.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/operation.hpp"

namespace qiz::config::opms::client::token {

// The token request takes nothing.
struct NoInput {
  friend std::string debug_text(const NoInput&) { return "()"; }
};

using TokenOperation = qiz::forgix::runtime::client::orchestrator::Operation<NoInput, TtlToken, TokenError>;

// The "get-token" operation of the service "opms": a PUT asking for a token
// that lives `ttl` (whole seconds), over the client's common plugin and
// without authentication.
TokenOperation build_token_operation(qiz::forgix::runtime_api::SharedRuntimePlugin common_plugin,
                                     qiz::forgix::types::Duration ttl);

// The token answer read as a token with its lifetime, or why it cannot be one.
std::expected<TtlToken, TokenError> parse_token_response(const qiz::forgix::runtime_api::HttpResponse& response);

}  // namespace qiz::config::opms::client::token
