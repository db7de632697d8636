#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>
#include <memory>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include "platform/error/error.hpp"

namespace kelvo::fakes::cri_server {

using Fields = std::vector<std::pair<std::string, std::string>>;

// How one CRI method answers.
struct MethodScript {
  std::string reply;                       // the encoded reply (empty: the empty message)
  std::optional<std::size_t> reply_size;   // pad the reply with an unknown field to exactly this many bytes
  ::grpc::Status status = ::grpc::Status::OK;  // a status instead of a reply (after any events)
  Fields headers;
  Fields trailers;
  std::chrono::milliseconds delay{0};      // before answering; a cancel ends the wait
  int events = 0;                          // streams: this many events, then `status`
};

// One call as the stand-in saw it.
struct RecordedCall {
  std::string method;        // "/runtime.v1.RuntimeService/Version"
  std::string request_json;  // protobuf's JSON mapping of the request
  Fields metadata;           // every field the client sent
  std::optional<std::chrono::milliseconds> deadline_left;  // none: no deadline
  bool cancelled = false;
};

// containerd's CRI services as a stand-in: every method of runtime.v1's
// RuntimeService and ImageService answers as scripted (default: the empty
// reply), and every call is recorded.
class ScriptedCri final : public ::grpc::CallbackGenericService {
 public:
  void script(const std::string& method, MethodScript script);

  std::vector<RecordedCall> calls() const;
  // Waits up to `limit` until `count` calls have ended.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits up to `limit` until the request of a call to `method` has arrived:
  // the call is then with the stand-in, a scripted delay running.
  bool wait_for_request(const std::string& method, std::chrono::milliseconds limit) const;

 private:
  class Call;
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* context) override;
  MethodScript script_for(const std::string& method) const;
  void record(RecordedCall call);
  void request_arrived(const std::string& method);

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::map<std::string, MethodScript> scripts_;
  std::vector<RecordedCall> calls_;
  // The methods whose requests have arrived, one entry per call.
  std::vector<std::string> requests_;
};

// A gRPC server for `stand_in` on the Unix socket `path`, sending replies as
// large as the CRI proxy's transport passes, serving until it is shut down or
// destroyed. `stand_in` must outlive it and serves this server only.
platform::Result<std::unique_ptr<::grpc::Server>> serve_stand_in(const std::filesystem::path& path,
                                                                 ScriptedCri& stand_in);

// The encoding of an empty message padded with an unknown bytes field to
// exactly `size` bytes (at least 3).
std::string padded_message(std::size_t size);

}  // namespace kelvo::fakes::cri_server
