/*
 * Moves blocking socket and file system calls onto the pool so that the event loop keeps running.
 * Each closure owns its path, and the calling coroutine stays suspended until the work is done.
 */
#include "cri-proxy/device_plugin/kubelet_socket.hpp"

#include "platform/fs/unix_connect.hpp"

namespace kelvo::cri_proxy::device_plugin {

platform::Awaitable<platform::Result<platform::fs::UniqueFd>> connect_kubelet(std::filesystem::path kubelet_socket,
                                                                            platform::async::BlockingPool& pool) {
  auto connect = [path = std::move(kubelet_socket)] { return platform::fs::connect_unix(path); };
  co_return co_await pool.run(std::move(connect));
}

platform::Awaitable<bool> socket_present(std::filesystem::path path, platform::async::BlockingPool& pool) {
  auto look = [path = std::move(path)] {
    std::error_code error;
    // The error_code overload does not throw: a failed lookup, such as a denied directory, comes
    // out as false.
    return std::filesystem::exists(path, error) && !error;
  };
  const auto present = co_await pool.run(std::move(look));
  // If the pool hands back no value, the socket counts as missing too.
  co_return present.value_or(false);
}

platform::Awaitable<void> remove_leftover(std::filesystem::path path, platform::async::BlockingPool& pool) {
  auto remove = [path = std::move(path)]() noexcept {
    std::error_code ignored;
    // A path that does not exist is no error here, so a first start needs no check beforehand.
    std::filesystem::remove(path, ignored);
  };
  co_await pool.run(std::move(remove));
}

}  // namespace kelvo::cri_proxy::device_plugin
