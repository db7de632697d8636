#include "cri-proxy/shim_connection.hpp"

#include <linux/vm_sockets.h>
#include <sys/un.h>

#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include "platform/async/timeout.hpp"
#include "platform/error/os_error.hpp"
#include "platform/socket/stream_connect.hpp"
#include "platform/ttrpc/socket.hpp"

namespace kelvo::cri_proxy {

namespace asio = boost::asio;
using platform::Awaitable;

namespace {

using Parsed = platform::Result<ShimSocketAddress>;

template <class Address>
ShimSocketAddress holding(const Address& address) {
  static_assert(sizeof(Address) <= sizeof(sockaddr_storage));
  ShimSocketAddress result;
  std::memcpy(&result.storage, &address, sizeof(address));
  result.length = sizeof(address);
  return result;
}

// An unsigned decimal number, or why the text is not one.
template <class Number>
platform::Result<Number> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected(platform::Error("cannot parse integer from empty string"));
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    return std::unexpected(platform::Error("number too large to fit in target type"));
  }
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(platform::Error("invalid digit found in string"));
  }
  return value;
}

Parsed parse_unix(std::string_view rest) {
  // Asio keeps a byte for a terminator that an abstract name does not need:
  // the longest name, which fills the whole path field, is built here.
  constexpr std::size_t kLongestAbstractName = sizeof(sockaddr_un::sun_path) - 1;
  if (rest.starts_with('@') && rest.size() - 1 == kLongestAbstractName) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, rest.data() + 1, kLongestAbstractName);
    return holding(address);
  }
  auto endpoint = platform::ttrpc::unix_endpoint(rest);
  if (!endpoint) return std::unexpected(platform::Error(endpoint.error().text()));
  ShimSocketAddress result;
  std::memcpy(&result.storage, endpoint->data(), endpoint->size());
  result.length = static_cast<socklen_t>(endpoint->size());
  return result;
}

Parsed parse_tcp(std::string_view rest) {
  const auto refuse = [rest] {
    return std::unexpected(
        platform::Error(fmt::format("Failed to parse TCP address '{}': invalid socket address syntax", rest)));
  };
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  const auto port = parse_unsigned<std::uint16_t>(rest.substr(colon + 1));
  if (!port) return refuse();
  std::string_view host = rest.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) {
    const std::string text(host.substr(1, host.size() - 2));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(*port);
    if (::inet_pton(AF_INET6, text.c_str(), &address.sin6_addr) != 1) return refuse();
    return holding(address);
  }
  const std::string text(host);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(*port);
  if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) return refuse();
  return holding(address);
}

Parsed parse_vsock(std::string_view address, std::string_view rest) {
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) {
    return std::unexpected(platform::Error(fmt::format("sockaddr {} is not right for vsock", address)));
  }
  const std::string_view cid_text = rest.substr(0, colon);
  const std::string_view port_text = rest.substr(colon + 1);
  std::uint32_t cid = VMADDR_CID_ANY;
  if (cid_text != "-1") {
    auto parsed = parse_unsigned<std::uint32_t>(cid_text);
    if (!parsed) {
      return std::unexpected(
          std::move(parsed.error()).with_context(fmt::format("failed to parse cid from {} error", cid_text)));
    }
    cid = *parsed;
  }
  auto port = parse_unsigned<std::uint32_t>(port_text);
  if (!port) {
    return std::unexpected(
        std::move(port.error()).with_context(fmt::format("failed to parse port from {} error", port_text)));
  }
  sockaddr_vm vsock{};
  vsock.svm_family = AF_VSOCK;
  vsock.svm_cid = cid;
  vsock.svm_port = *port;
  return holding(vsock);
}

class SystemConnector final : public SocketConnector {
 public:
  // SocketConnector
  Awaitable<platform::Result<platform::ttrpc::Socket>> connect(const ShimSocketAddress& address) override {
    auto socket =
        co_await platform::socket::connect_stream(co_await asio::this_coro::executor, address.storage, address.length);
    if (!socket) co_return std::unexpected(platform::Error(platform::os_error_text(socket.error())));
    co_return std::move(*socket);
  }
};

}  // namespace

Parsed parse_shim_address(std::string_view address) {
  constexpr std::string_view kUnix = "unix://", kTcp = "tcp://", kVsock = "vsock://";
  if (address.starts_with(kUnix)) return parse_unix(address.substr(kUnix.size()));
  if (address.starts_with(kTcp)) return parse_tcp(address.substr(kTcp.size()));
  if (address.starts_with(kVsock)) return parse_vsock(address, address.substr(kVsock.size()));
  return std::unexpected(platform::Error(fmt::format("Scheme of {} is not supported", address)));
}

SocketConnector& system_connector() {
  static SystemConnector connector;
  return connector;
}

Awaitable<platform::Result<protocol::ShimProxyClient>> connect_shim(std::string address, platform::async::Clock& clock,
                                                                    SocketConnector& connector) {
  const auto failed = [&address](const platform::Error& reason) {
    const auto error = platform::ttrpc::TtrpcError::others("Socket::connect error " + reason.to_string());
    return std::unexpected(platform::Error(error.to_string()).with_context("ttrpc connect " + address));
  };
  auto parsed = parse_shim_address(address);
  if (!parsed) co_return failed(parsed.error());
  auto connected = co_await platform::async::with_timeout(clock, kShimConnectTimeout, connector.connect(*parsed));
  if (!connected) co_return std::unexpected(platform::Error(fmt::format("ttrpc connect {}: timed out", address)));
  if (!*connected) co_return failed(connected->error());
  co_return protocol::ShimProxyClient(platform::ttrpc::Client(std::move(**connected), clock));
}

}  // namespace kelvo::cri_proxy
