#include "fakes/recording/recorder.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/fs/files.hpp"

namespace kelvo::fakes {

std::string json_line(const nlohmann::ordered_json& line) {
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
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
