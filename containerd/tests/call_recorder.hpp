#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "containerd/connection.hpp"

namespace kelvo::containerd::testing {

// One outgoing call as it left the client: its method, its metadata and its messages, serialized.
struct RecordedCall {
  std::string method;
  std::multimap<std::string, std::string> metadata;
  std::vector<std::string> messages;

  template <class Message>
  Message message(std::size_t index) const {
    Message parsed;
    parsed.ParseFromString(messages.at(index));
    return parsed;
  }
};

// Records every call made through a connection built with interceptors();
// the calls still reach the server.
class CallRecorder {
 public:
  CallRecorder();

  Connection::Interceptors interceptors();
  std::vector<RecordedCall> calls() const;
  // The recorded calls of `method` ("/containerd.services.content.v1.Content/Write").
  std::vector<RecordedCall> calls_to(std::string_view method) const;

  struct State {
    mutable std::mutex mutex;
    std::vector<RecordedCall> calls;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::containerd::testing
