#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error/error.hpp"

namespace kelvo::fakes::vm_monitor {

// The environment variable naming the file that both the VM monitor and the
// jail launcher stand-ins append their record lines to.
inline constexpr const char* kRecordEnv = "KELVO_FAKE_VM_RECORD";

// Appends `line` as one compact JSON line to the record file, in a single
// write so that lines from concurrent writers never interleave. Without
// KELVO_FAKE_VM_RECORD nothing is recorded.
platform::Result<void> append_record(const nlohmann::ordered_json& line);

// The lines of a record file, for tests; none when the file does not exist.
std::vector<nlohmann::json> read_records(const std::filesystem::path& path);

}  // namespace kelvo::fakes::vm_monitor
