#include "fakes/vm_monitor/record.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kelvo::fakes::vm_monitor {

platform::Result<void> append_record(const nlohmann::ordered_json& line) {
  const char* path = std::getenv(kRecordEnv);
  if (path == nullptr || *path == '\0') return {};
  platform::fs::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(platform::Error::from_errno(std::string("open ") + path, errno));
  // Whatever bytes a client sends, the record stays one valid line.
  const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  return platform::fs::write_all(fd.get(), text);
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
