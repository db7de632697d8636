#pragma once

#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

namespace kelvo::cri_proxy::forward {

// One of the 35 CRI methods the proxy serves, each forwarded to the method of
// the same path on containerd.
struct Method {
  std::string_view path;      // "/runtime.v1.RuntimeService/Version"
  std::string_view log_name;  // the call log's name; empty: the method writes no call log
  bool streams_reply = false;

  // An empty request of the method, to decode one for the call log.
  const google::protobuf::Message& request_prototype() const;
};

// The request line's text of `request`, a request of `method`: its debug form.
std::string request_text(const Method& method, const ::grpc::ByteBuffer& request);

// The method served under `path`; nullptr for any other path (the streaming
// methods of the API included), which is answered UNIMPLEMENTED.
const Method* find_method(std::string_view path);

// Every method served.
std::span<const Method> served_methods();

}  // namespace kelvo::cri_proxy::forward
