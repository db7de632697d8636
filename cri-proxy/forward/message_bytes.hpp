#pragma once

#include <string>

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

namespace kelvo::cri_proxy::forward {

// The bytes of a message buffer, in one piece.
std::string bytes_of(const ::grpc::ByteBuffer& buffer);

// A message buffer holding `bytes`.
::grpc::ByteBuffer buffer_of(const std::string& bytes);

// `buffer` decoded as `Message`; fields unknown to it are kept, and a buffer
// that does not decode gives what was read of it.
template <class Message>
Message decode(const ::grpc::ByteBuffer& buffer) {
  Message message;
  message.ParsePartialFromString(bytes_of(buffer));
  return message;
}

}  // namespace kelvo::cri_proxy::forward
