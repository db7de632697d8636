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
               EchoMessage out;
               out.set_payload(std::move(*in.mutable_payload()));
               co_return out.SerializeAsString();
             });
}

EchoMessage echo_message(std::size_t payload_size) {
  EchoMessage message;
  message.set_payload(std::string(payload_size, 'x'));
  return message;
}

}  // namespace kelvo::bench
