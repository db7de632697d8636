#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <google/protobuf/message.h>

#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/ttrpc/service.hpp"

namespace kelvo::fakes::guest_agent {

// One JSON object per decoded request message (each message of a request
// stream too), keys in this order:
// {"connection":1,"service":"qiz.sandboxruntime.Agent","method":"DebugExec",
//  "timeout_ns":0,"metadata":[["key","value"]],"request":{"command":"ls","args":["/"]}}
// The request is protobuf JSON with the .proto field names and every field
// present; one that does not decode is {"undecodable_hex":"0a03..."}.
std::string record_line(unsigned connection, const platform::ttrpc::RequestContext& context,
                        const google::protobuf::Descriptor& type, const std::string& request);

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

}  // namespace kelvo::fakes::guest_agent
