#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/async/asio.hpp"
#include "shim/vm/glowspindle_vm.hpp"

namespace kelvo::shim::vm::glowspindle {

// The first attach of a drive id PUTs the full record; later ones PATCH it.
platform::Awaitable<std::expected<void, VmError>> attach_drive(GlowspindleVm& vm, std::string drive_id,
                                                               std::optional<std::filesystem::path> host_path,
                                                               std::optional<DriveRateLimit> rate_limit);

}  // namespace kelvo::shim::vm::glowspindle
