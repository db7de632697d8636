/*
 * Connects to a shim's unix socket, wraps the socket in a ttrpc client and that in the typed
 * sandbox client, and hands a failed connect back as the error.
 */
#include "fakes/sandbox_controller/shim_sandbox_client.hpp"

#include "platform/ttrpc/socket.hpp"

namespace kelvo::fakes::sandbox_controller {

platform::Awaitable<protocol::TtrpcResult<protocol::SandboxClient>> connect_shim_sandbox(
    const boost::asio::any_io_executor& executor, std::string_view address) {
  auto socket = co_await platform::ttrpc::connect_unix(executor, address);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return protocol::SandboxClient(platform::ttrpc::Client(std::move(*socket)));
}

}  // namespace kelvo::fakes::sandbox_controller
