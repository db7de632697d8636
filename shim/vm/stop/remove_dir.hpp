#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "shim/vm/vm_services.hpp"

namespace kelvo::shim::vm::stop {

// Removes `dir` and everything below it; a missing `dir` counts as removed.
// The tree may be owned by the sandbox user, so nothing in it is trusted:
// symbolic links are removed, never followed, and a directory that is the
// root of a mount is never entered (its removal fails with EBUSY). A `dir`
// that is not a directory is unlinked. Blocks; does not throw.
std::error_code remove_tree(const std::filesystem::path& dir) noexcept;

// remove_tree on `pool`.
platform::Awaitable<std::expected<void, std::error_code>> remove_dir_all_blocking(platform::async::BlockingPool& pool,
                                                                                  std::filesystem::path dir);

// The same, retried on EAGAIN, EBUSY and ENOTEMPTY after 50, 100, 200, 400
// and 500 ms on the services' clock; the error is that of the last attempt.
platform::Awaitable<std::expected<void, std::error_code>> remove_dir_with_retry(const VmServices& services,
                                                                                std::filesystem::path dir);

}  // namespace kelvo::shim::vm::stop
