#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "containerd/types/event.pb.h"
#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/ttrpc/call_options.hpp"

namespace kelvo::fakes::events_server {

// One JSON object per forwarded envelope, keys in this order:
// {"namespace":"default","topic":"/tasks/exit","type_url":"containerd.events.TaskExit",
//  "value_hex":"0a03...","timestamp":{"seconds":1700000000,"nanos":5} (null when unset),
//  "metadata":[["containerd-namespace-ttrpc","default"]]}
std::string record_line(const containerd::types::Envelope& envelope, const platform::ttrpc::Metadata& metadata);

// Appends record lines to a file, each in one write so that a reader sees
// whole lines as soon as the call is answered.
class Recorder {
 public:
  // Creates the file or appends to it.
  static platform::Result<std::shared_ptr<Recorder>> open(const std::filesystem::path& path);

  explicit Recorder(platform::fs::UniqueFd fd) : fd_(std::move(fd)) {}

  platform::Result<void> record(const containerd::types::Envelope& envelope, const platform::ttrpc::Metadata& metadata);

 private:
  std::mutex mutex_;
  platform::fs::UniqueFd fd_;
};

}  // namespace kelvo::fakes::events_server
