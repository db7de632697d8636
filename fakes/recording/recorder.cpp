#include "fakes/recording/recorder.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <google/protobuf/util/json_util.h>

#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"

namespace kelvo::fakes {

std::string json_line(const nlohmann::ordered_json& line) {
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

nlohmann::ordered_json message_json(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_primitive_fields = true;
  std::string text;
  const auto converted = google::protobuf::util::MessageToJsonString(message, &text, options);
  if (!converted.ok()) return nlohmann::ordered_json{{"unconvertible", converted.ToString()}};
  return nlohmann::ordered_json::parse(text);
}

platform::Result<void> append_record(const char* env, const nlohmann::ordered_json& line) {
  const char* path = std::getenv(env);
  if (path == nullptr || *path == '\0') return {};
  auto recorder = Recorder::open(path);
  if (!recorder) return std::unexpected(std::move(recorder.error()));
  return (*recorder)->record(json_line(line));
}

std::vector<nlohmann::json> read_records(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  auto text = platform::fs::read_file(path, platform::testing::kFileMaxBytes);
  if (!text) return lines;
  std::istringstream stream(*text);
  for (std::string line; std::getline(stream, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

platform::Result<std::shared_ptr<Recorder>> Recorder::open(const std::filesystem::path& path) {
  platform::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(platform::Error::from_errno("open " + path.string(), errno));
  return std::make_shared<Recorder>(std::move(fd));
}

platform::Result<void> Recorder::record(const std::string& line) {
  const std::lock_guard lock(mutex_);
  return platform::fs::write_all(fd_.get(), line);
}

}  // namespace kelvo::fakes
