#include "fakes/vm_monitor/record.hpp"

#include <cstdlib>
#include <sstream>

#include "fakes/recording/recorder.hpp"
#include "platform/fs/files.hpp"

namespace kelvo::fakes::vm_monitor {

platform::Result<void> append_record(const nlohmann::ordered_json& line) {
  const char* path = std::getenv(kRecordEnv);
  if (path == nullptr || *path == '\0') return {};
  auto recorder = Recorder::open(path);
  if (!recorder) return std::unexpected(std::move(recorder.error()));
  return (*recorder)->record(json_line(line));
}

std::vector<nlohmann::json> read_records(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  auto text = platform::fs::read_file(path);
  if (!text) return lines;
  std::istringstream stream(*text);
  for (std::string line; std::getline(stream, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

}  // namespace kelvo::fakes::vm_monitor
