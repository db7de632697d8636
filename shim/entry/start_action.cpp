#include "shim/entry/start_action.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "containerd/runtime/bootstrap/v1/bootstrap.pb.h"
#include "crypto/bindings/digest.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/strict.hpp"
#include "platform/process/child.hpp"
#include "platform/process/read.hpp"
#include "platform/socket/listening_socket.hpp"
#include "platform/ttrpc/socket.hpp"
#include "shared-types/unicode.hpp"
#include "shim/entry/bundle.hpp"
#include "shim/state/state_file.hpp"

namespace kelvo::shim::entry {

namespace {

namespace async = platform::async;
using platform::Awaitable;
using platform::Error;
using platform::Result;
using platform::socket::remove_stale_socket;

constexpr std::size_t kMaxPayload = 10 * 1024 * 1024;
constexpr auto kReadyLimit = std::chrono::seconds(60);
// The server signals ready by closing its stdout; it has nothing to write there.
constexpr std::size_t kReadyOutputMaxBytes = 64 * 1024;
constexpr auto kExitLimit = std::chrono::seconds(5);
constexpr std::string_view kSandboxIdAnnotation = "io.kubernetes.cri.sandbox-id";
constexpr int kDebugLogLevel = -4;

// Standard input up to one byte past the limit, so that an oversized payload is noticed.
Result<std::string> read_payload() {
  std::string payload;
  char buffer[64 * 1024];
  while (payload.size() <= kMaxPayload) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, std::min(sizeof(buffer), kMaxPayload + 1 - payload.size()));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno).with_context("read start payload from stdin"));
    }
    payload.append(buffer, static_cast<std::size_t>(n));
  }
  if (payload.size() > kMaxPayload) {
    return std::unexpected(Error(fmt::format("start payload on stdin exceeds {} bytes", kMaxPayload)));
  }
  return payload;
}

std::string grouping_id(const StartParameters& parameters) {
  auto config = platform::fs::read_file("config.json", platform::json::kMaxDocumentBytes);
  if (!config) return parameters.id;
  return read_annotations(*config, kSandboxIdAnnotation).value_or(parameters.id);
}

// Why nothing answers at `address`; nullopt when something does.
Awaitable<std::optional<std::string>> connect_error(std::string_view address) {
  auto connected = co_await platform::ttrpc::connect_unix(co_await boost::asio::this_coro::executor, address);
  if (connected) co_return std::nullopt;
  co_return connected.error().to_string();
}

// Waits until the server closes its stdout (ready), then checks that it answers.
Awaitable<Result<void>> await_serving(platform::process::Child& server, const std::string& address,
                                      async::Clock& clock) {
  auto out = server.take_stdout();
  if (!out) co_return std::unexpected(Error("shim server stdout is not piped"));
  auto ready =
      co_await async::with_timeout(clock, kReadyLimit, platform::process::read_to_end(*out, kReadyOutputMaxBytes));
  if (!ready) {
    co_return std::unexpected(
        Error(fmt::format("shim server at {} did not signal ready within {}, see the shim log for the cause", address,
                          platform::duration_text(kReadyLimit))));
  }
  if (!*ready) co_return std::unexpected(ready->error().with_context("wait for shim server to start"));

  const auto refused = co_await connect_error(address);
  if (!refused) co_return Result<void>{};
  const std::string not_serving = fmt::format("shim server is not serving at {}: {}", address, *refused);
  auto ended = co_await async::with_timeout(clock, kExitLimit, server.wait());
  if (!ended) {
    co_return std::unexpected(
        Error(fmt::format("{}; it was still running after {}", not_serving, platform::duration_text(kExitLimit))));
  }
  if (!*ended) co_return std::unexpected(ended->error().with_context(not_serving + "; wait for it to exit"));
  co_return std::unexpected(
      Error(fmt::format("{}; it exited with {}, see the shim log for the cause", not_serving, (*ended)->to_string())));
}

Result<platform::process::Child> spawn_server(const StartParameters& parameters, const std::string& address,
                                              const boost::asio::any_io_executor& executor) {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error::os(ec.value()).with_context("resolve shim executable"));
  const auto bundle = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(Error::os(ec.value()).with_context("resolve bundle directory"));

  platform::process::Command command({executable.string(), "-namespace", parameters.namespace_name, "-id",
                                      parameters.id, "-address", parameters.containerd_address, "-socket", address});
  if (parameters.debug) command.argv.emplace_back("-debug");
  if (parameters.ttrpc_address) command.env["TTRPC_ADDRESS"] = *parameters.ttrpc_address;
  command.cwd = bundle;
  command.in = platform::process::Stdio::null();
  command.out = platform::process::Stdio::pipe();
  // Why a server could not start reaches containerd with this process's own
  // failure; the server lets go of it once ready.
  command.err = platform::process::Stdio::inherit();
  auto server = platform::process::spawn(executor, command);
  if (!server) return std::unexpected(server.error().with_context("spawn shim server"));
  return server;
}

// containerd reads the shim's address from the bundle: to send the tasks of a
// sandbox's containers to the sandbox's shim, and to reconnect to the shim
// when containerd itself restarts.
Result<void> record_bundle_address(const std::string& address) {
  auto written = platform::fs::replace_file(std::string(state::kAddressFile), address, 0600);
  if (!written) return std::unexpected(written.error().with_context("write address file to bundle"));
  return written;
}

Result<void> answer(const StartParameters& parameters, const std::string& address) {
  if (auto recorded = record_bundle_address(address); !recorded) return recorded;
  auto written = platform::fs::write_all(STDOUT_FILENO, start_reply(parameters, address));
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(std::string(state::kAddressFile), ignored);
    return std::unexpected(written.error().with_context("write reply to stdout"));
  }
  return written;
}

}  // namespace

StartParameters resolve_start_parameters(const ShimFlags& flags, const std::string& payload,
                                         std::optional<std::string> ttrpc_address_env) {
  // A value that is not valid UTF-8 counts as none, like an absent one.
  if (ttrpc_address_env && !shared_types::is_valid_utf8(*ttrpc_address_env)) ttrpc_address_env.reset();
  StartParameters parameters{flags.id,     flags.namespace_name, flags.address, std::move(ttrpc_address_env),
                             std::nullopt, flags.debug,          false};
  ::containerd::runtime::bootstrap::v1::BootstrapParams bootstrap;
  if (!bootstrap.ParseFromString(payload) || bootstrap.containerd_version().empty()) return parameters;

  parameters.bootstrap_form = true;
  auto take = [](std::string& field, const std::string& value) {
    if (!value.empty()) field = value;
  };
  take(parameters.id, bootstrap.instance_id());
  take(parameters.namespace_name, bootstrap.namespace_());
  take(parameters.containerd_address, bootstrap.containerd_grpc_address());
  if (!bootstrap.containerd_ttrpc_address().empty()) parameters.ttrpc_address = bootstrap.containerd_ttrpc_address();
  if (bootstrap.has_socket_dir() && !bootstrap.socket_dir().empty()) parameters.socket_dir = bootstrap.socket_dir();
  if (static_cast<int>(bootstrap.log_level()) <= kDebugLogLevel) parameters.debug = true;
  return parameters;
}

std::string shim_socket_address(const StartParameters& parameters, std::string_view grouping_id) {
  // Path joining: an absolute part replaces what came before it.
  const auto key = std::filesystem::path(parameters.containerd_address) / parameters.namespace_name / grouping_id;
  const std::string hash = crypto::bindings::digest::sha256_hex(key.native());
  if (parameters.socket_dir) return "unix://" + (std::filesystem::path(*parameters.socket_dir) / hash).string();
  return "unix:///run/containerd/s/" + hash;
}

std::string start_reply(const StartParameters& parameters, const std::string& address) {
  if (!parameters.bootstrap_form) return address;
  ::containerd::runtime::bootstrap::v1::BootstrapResult result;
  result.set_version(2);
  result.set_address(address);
  result.set_protocol("ttrpc");
  return result.SerializeAsString();
}

Awaitable<int> start(const ShimFlags& flags, async::Clock& clock) {
  auto fail = [](const Error& error) {
    fmt::print(stderr, "start failed: {}\n", error.to_string());
    return 1;
  };
  // Read in place: nothing else runs in this process until the payload is in,
  // and a blocking-pool job would start the pool's threads for this one read.
  auto payload = read_payload();
  if (!payload) co_return fail(payload.error());

  const char* ttrpc_env = std::getenv("TTRPC_ADDRESS");
  const auto parameters = resolve_start_parameters(
      flags, *payload, ttrpc_env != nullptr ? std::optional<std::string>(ttrpc_env) : std::nullopt);
  const std::string address = shim_socket_address(parameters, grouping_id(parameters));

  auto server = spawn_server(parameters, address, co_await boost::asio::this_coro::executor);
  if (!server) co_return fail(server.error());
  // The server outlives this process whatever happens below, but for a failed reply.
  server->release();
  auto serving = co_await await_serving(*server, address, clock);
  if (!serving) co_return fail(serving.error());

  if (auto answered = answer(parameters, address); !answered) {
    (void)server->kill(SIGKILL);
    (void)co_await server->wait();
    // Our server may have stepped aside for a live shim of the same pod: never take its socket away.
    const auto refused = co_await connect_error(address);
    if (refused) remove_stale_socket(address);
    co_return fail(answered.error());
  }
  co_return 0;
}

}  // namespace kelvo::shim::entry
