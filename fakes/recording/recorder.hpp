#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error/error.hpp"
#include "shared-types/hex.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kelvo::fakes {

// The bytes as lowercase hex digits, two per byte.
inline std::string hex(std::string_view bytes) { return shared_types::encode_hex(bytes); }

// `line` as one compact JSON line ending in "\n"; whatever bytes a client
// sends, the record stays one valid line.
std::string json_line(const nlohmann::ordered_json& line);

// Appends record lines to a file, each in one write so that a reader sees
// whole lines as soon as the call is answered.
class Recorder {
 public:
  // Creates the file or appends to it.
  static platform::Result<std::shared_ptr<Recorder>> open(const std::filesystem::path& path);

  explicit Recorder(platform::fs::UniqueFd fd) : fd_(std::move(fd)) {}

  platform::Result<void> record(const std::string& line);

 private:
  std::mutex mutex_;
  platform::fs::UniqueFd fd_;
};

}  // namespace kelvo::fakes
