#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"

// The pod identity token the kubelet projects, and the namespaces an image may be loaded into.
namespace kelvo::shim::service::extension {

inline constexpr auto kTokenPollInterval = std::chrono::milliseconds(500);
inline constexpr auto kTokenWaitLimit = std::chrono::seconds(30);

// The projected volume that holds the pod's identity token, for an already validated uid.
std::filesystem::path pod_token_dir(std::string_view pod_uid);
// The token file inside it.
std::filesystem::path pod_token_file(const std::filesystem::path& token_dir);

// Why `name` is not a containerd namespace images are loaded into; nullopt when it is.
std::optional<std::string> load_namespace_violation(std::string_view name);

// The status of `path` (following links; not found when it cannot be
// read), looked up on `pool`: a look-up on a slow file system must not hold
// up an io thread.
platform::Awaitable<std::filesystem::file_status> status_on(platform::async::BlockingPool& pool,
                                                            std::filesystem::path path);

// Polls for `file` every kTokenPollInterval, each look-up on `pool`; false
// when kTokenWaitLimit passed without it.
platform::Awaitable<bool> wait_for_file(platform::async::BlockingPool& pool, platform::async::Clock& clock,
                                        std::filesystem::path file);

}  // namespace kelvo::shim::service::extension
