#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "registry/credential_provider/config.hpp"
#include "registry/registry_error.hpp"

namespace kelvo::registry::credential_provider {

// How long a plugin may take, from the start of its request to its exit.
inline constexpr std::chrono::seconds kPluginTimeout{30};
// Standard output past this fails the run: an answer is a few hundred bytes.
inline constexpr std::size_t kPluginOutputCap = 1024 * 1024;
// The start of standard error kept for the exit text; the rest is drained.
inline constexpr std::size_t kPluginStderrKept = 4 * 1024;

struct AuthEntry {
  std::string username;
  std::string password;
};

// A CredentialProviderResponse.
struct PluginResponse {
  // Present also when empty; absent or null in the answer reads as absent.
  std::optional<std::string> cache_duration;
  // Keyed by image pattern, in key order.
  std::vector<std::pair<std::string, AuthEntry>> auth;
};

// Reads a plugin's standard output; `Parse` "credential provider response: ..." when it is not a response.
std::expected<PluginResponse, RegistryError> parse_plugin_response(std::string_view text);

// The request written to a plugin's standard input.
std::string plugin_request(std::string_view api_version, std::string_view image);

// Runs the plugin at `path` for `image`: the request on its standard input,
// `args` in order, the process's environment plus `env` (a later name wins),
// in a process group of its own that is killed whole when the run fails or
// takes longer than kPluginTimeout. `Auth` for a run that fails, `Parse` for
// an answer that is not a response.
platform::Awaitable<std::expected<PluginResponse, RegistryError>> exec_plugin(platform::async::Clock& clock,
                                                                    std::filesystem::path path, std::string image,
                                                                    std::string api_version,
                                                                    std::vector<std::string> args,
                                                                    std::vector<EnvEntry> env);

}  // namespace kelvo::registry::credential_provider
