#pragma once

#include <filesystem>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"

// The plugin's dealings with the files in kubelet's device-plugin directory.
namespace kelvo::cri_proxy::device_plugin {

// A Unix stream connection to kubelet's registration socket, made on the
// blocking pool; the error is the operating system's.
platform::Awaitable<platform::Result<platform::fs::UniqueFd>> connect_kubelet(std::filesystem::path kubelet_socket,
                                                                            platform::async::BlockingPool& pool);

// Whether something is at `path`; a path whose existence cannot be told counts as missing.
platform::Awaitable<bool> socket_present(std::filesystem::path path, platform::async::BlockingPool& pool);

// Removes whatever an earlier cycle or process left at `path`; failures are ignored.
platform::Awaitable<void> remove_leftover(std::filesystem::path path, platform::async::BlockingPool& pool);

}  // namespace kelvo::cri_proxy::device_plugin
