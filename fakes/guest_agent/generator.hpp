#pragma once

#include <cstdint>

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/ttrpc/error.hpp"
#include "platform/ttrpc/service.hpp"

// Output of any length without a script that lists it: a reply stream of
// `bytes` bytes in messages of `chunk` bytes (the last one shorter), for
// methods whose reply carries its bytes in field 1.
namespace kelvo::fakes::guest_agent {

struct Generate {
  Generate(std::uint64_t total, std::uint64_t each) : bytes(total), chunk(each) {}

  std::uint64_t bytes;
  std::uint64_t chunk;
};

// {"bytes": N, "chunk": C} for a reply stream of `method`, C at least 1.
platform::Result<Generate> parse_generate(const google::protobuf::MethodDescriptor& method,
                                          const nlohmann::json& object);

// Sends the generated messages; the bytes repeat "0123456789abcdef".
platform::Awaitable<platform::ttrpc::TtrpcResult<void>> send_generated(platform::ttrpc::ServerStream& stream,
                                                                       Generate generate);

}  // namespace kelvo::fakes::guest_agent
