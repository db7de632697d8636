#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/http/status_text.hpp"
#include "shim/vm/vm_error.hpp"

namespace kelvo::shim::vm {

// The largest reply the monitor's API may send: its replies are small JSON
// documents, a few KiB at most.
inline constexpr std::uint32_t kMaxReplyHeaderBytes = 16 * 1024;
inline constexpr std::uint64_t kMaxReplyBodyBytes = 256 * 1024;

// One call to the VM monitor's HTTP/1.1 API on its Unix socket: a fresh
// connection carrying exactly one request with a JSON body. Returns the
// response body (invalid UTF-8 replaced) for a 2xx status; otherwise Api
// "{method} {path}: {status} {reason} - {body}". Transport failures are Http,
// and so is a reply past the limits above ("... larger than N bytes").
// No time limit and no retry: callers bound the call themselves. Cancelling
// the caller's task aborts the call (operation_aborted is thrown).
platform::Awaitable<std::expected<std::string, VmError>> api_request(std::filesystem::path socket_path,
                                                                     std::string method, std::string path,
                                                                     std::string body);

// api_request with "PUT", the response body discarded.
platform::Awaitable<std::expected<void, VmError>> put(std::filesystem::path socket_path, std::string path,
                                                      std::string body);

using platform::http::status_text;

}  // namespace kelvo::shim::vm
