/*
 * Carries out the side effects of configuration requests: a PUT to /vsock starts a relay on the
 * given path, and a PUT to /metrics opens the given path and sends the script's text to it.
 * apply_configuration returns a message describing a problem, or nothing when there is none to
 * report. The text is written by a detached coroutine, so a failure there does not reach the
 * caller.
 */
#include "fakes/vm_monitor/configuration.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "fakes/vm_monitor/vsock_relay.hpp"
#include "platform/async/asio.hpp"

namespace kelvo::fakes::vm_monitor {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The string member `name` of a JSON body.
std::optional<std::string> string_member(const std::string& body, const char* name) {
  // With exceptions off, a malformed body parses to a discarded value that is not an object, so it
  // is treated like a missing member.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains(name) || !json[name].is_string()) return std::nullopt;
  return json[name].get<std::string>();
}

// Writes without blocking the server: the reader may start only after the reply.
platform::Awaitable<void> write_metrics(std::shared_ptr<asio::posix::stream_descriptor> fifo, std::string text) {
  // fifo and text are taken by value, so they live in the coroutine until the write ends; an error
  // lands in ec and is dropped.
  boost::system::error_code ec;
  co_await asio::async_write(*fifo, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

std::optional<std::string> open_metrics(const asio::any_io_executor& executor, const std::string& path,
                                        const std::string& text) {
  // For a fifo without a reader, O_NONBLOCK makes the open fail at once with ENXIO instead of
  // blocking the server. Without O_CREAT the path must already exist.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "open metrics_path " + path + ": " + std::strerror(errno);
  // Shared so that the coroutine's copy keeps the descriptor open after this function returns;
  // with an empty text it is closed on return.
  auto fifo = std::make_shared<asio::posix::stream_descriptor>(executor, fd);
  if (!text.empty()) asio::co_spawn(executor, write_metrics(fifo, text), asio::detached);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> apply_configuration(const asio::any_io_executor& executor,
                                               const http::request<http::string_body>& request, const Script& script) {
  if (request.method() != http::verb::put) return std::nullopt;
  if (request.target() == "/vsock") {
    const auto uds_path = string_member(request.body(), "uds_path");
    if (!uds_path) return "uds_path is required";
    start_vsock_relay(executor, *uds_path);
  } else if (request.target() == "/metrics") {
    const auto metrics_path = string_member(request.body(), "metrics_path");
    if (!metrics_path) return "metrics_path is required";
    return open_metrics(executor, *metrics_path, script.metrics);
  }
  // Reached after a relay was started and also for other targets, so an empty result does not tell
  // the caller that anything was applied.
  return std::nullopt;
}

}  // namespace kelvo::fakes::vm_monitor
