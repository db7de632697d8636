#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "sdk/qiz-config/opms/client/error.hpp"
#include "sdk/qiz-config/opms/client/sensitive_string.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/operation.hpp"

namespace qiz::config::opms::client {

using GetOperation =
    qiz::forgix::runtime::client::orchestrator::Operation<std::string, SensitiveString, OpmsInnerError>;

// The "get" operation of the service "opms" over `client_plugins` (in their
// order, after the defaults of `behavior_version`, the newest when unset):
// a GET of the path, its 2xx body as text, its failed connections poisoned.
GetOperation build_get_operation(
    std::vector<qiz::forgix::runtime_api::SharedRuntimePlugin> client_plugins,
    std::optional<qiz::forgix::runtime::client::defaults::BehaviorVersion> behavior_version = std::nullopt);

// Reads documents of the instance metadata service by path; shared by any
// number of concurrent reads.
class Client {
 public:
  explicit Client(GetOperation operation) : operation_(std::move(operation)) {}

  // The body of `path` exactly as served. The path is the request target as
  // it is; one that is not a valid target fails as Unexpected. The read runs
  // inside `parent`, the span of the call it is made for, if any.
  kelvo::platform::Awaitable<std::expected<SensitiveString, OpmsError>> get(
      std::string_view path, kelvo::platform::log::Span parent = {}) const;

 private:
  GetOperation operation_;
};

}  // namespace qiz::config::opms::client
