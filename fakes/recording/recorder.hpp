#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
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

// `message` as protobuf JSON with the .proto field names and every scalar
// field present.
nlohmann::ordered_json message_json(const google::protobuf::Message& message);

// Appends `line` as one JSON line to the file that the environment variable
// `env` names; nothing is recorded when it is unset or empty.
platform::Result<void> append_record(const char* env, const nlohmann::ordered_json& line);

// The lines of a record file, for tests; none when the file does not exist.
std::vector<nlohmann::json> read_records(const std::filesystem::path& path);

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
