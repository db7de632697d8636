#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "shim/vm/launch_config.hpp"
#include "shim/vm/vm_error.hpp"

namespace kelvo::shim::vm::disk {

// Creates the guest's writable second drive afresh: a sparse file of
// `size_mib` MiB with a protective MBR and a GPT holding the data partition
// (typed by `integrity_mode`) and, with `format_overlay`, a marked ext4
// private partition before it. The image ends up owned by `uid`:`gid`.
// The work runs on `pool` and goes on to the end (releasing its loop device
// and mount) even when the caller stops waiting.
platform::Awaitable<std::expected<void, VmError>> create_overlay_image(platform::async::BlockingPool& pool,
                                                                       std::filesystem::path image_path,
                                                                       std::uint64_t size_mib, bool format_overlay,
                                                                       IntegrityMode integrity_mode, std::uint32_t uid,
                                                                       std::uint32_t gid);

}  // namespace kelvo::shim::vm::disk
