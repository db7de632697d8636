#include "bench/ttrpc_echo.hpp"

#include <string>
#include <utility>

namespace kelvo::bench {

namespace ttrpc = platform::ttrpc;

ttrpc::Service echo_service() {
  return ttrpc::Service(std::string(kEchoService))
      .unary(std::string(kEchoMethod),
             [](const ttrpc::RequestContext&,
                std::string request) -> platform::Awaitable<ttrpc::HandlerResult<std::string>> {
               EchoMessage in;
               if (!in.ParseFromString(request)) {
                 co_return std::unexpected(ttrpc::Status(ttrpc::Code::InvalidArgument, "not an EchoMessage"));
               }
               // Written over the request's bytes, which parsing is done with: a fresh string would be the heap
               // block right after the parsed payload's, and a copy to a few bytes above its source, modulo 4 KiB,
               // runs twenty times slower on AMD's fast string copy.
               in.SerializeToString(&request);
               co_return std::move(request);
             });
}

EchoMessage echo_message(std::size_t payload_size) {
  EchoMessage message;
  message.set_payload(std::string(payload_size, 'x'));
  return message;
}

}  // namespace kelvo::bench
