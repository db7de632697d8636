#include "fakes/events_server/recorder.hpp"

#include <fcntl.h>

#include <cerrno>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fs/files.hpp"

namespace kelvo::fakes::events_server {

namespace {

std::string hex(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) fmt::format_to(std::back_inserter(text), "{:02x}", byte);
  return text;
}

}  // namespace

std::string record_line(const containerd::types::Envelope& envelope, const platform::ttrpc::Metadata& metadata) {
  nlohmann::ordered_json line;
  line["namespace"] = envelope.namespace_();
  line["topic"] = envelope.topic();
  line["type_url"] = envelope.event().type_url();
  line["value_hex"] = hex(envelope.event().value());
  line["timestamp"] = nullptr;
  if (envelope.has_timestamp()) {
    line["timestamp"] = {{"seconds", envelope.timestamp().seconds()}, {"nanos", envelope.timestamp().nanos()}};
  }
  line["metadata"] = nlohmann::ordered_json::array();
  for (const auto& [key, value] : metadata) line["metadata"].push_back(nlohmann::ordered_json::array({key, value}));
  // Whatever bytes a client sends, the record stays one valid line.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

platform::Result<std::shared_ptr<Recorder>> Recorder::open(const std::filesystem::path& path) {
  platform::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(platform::Error::from_errno("open " + path.string(), errno));
  return std::make_shared<Recorder>(std::move(fd));
}

platform::Result<void> Recorder::record(const containerd::types::Envelope& envelope,
                                        const platform::ttrpc::Metadata& metadata) {
  const std::string line = record_line(envelope, metadata);
  const std::lock_guard lock(mutex_);
  return platform::fs::write_all(fd_.get(), line);
}

}  // namespace kelvo::fakes::events_server
