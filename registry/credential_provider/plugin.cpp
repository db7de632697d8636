/*
 * Runs a credential plugin as a child process and turns its answer into a PluginResponse.
 * exec_plugin spawns the child, lets talk carry the request in and both output streams back under
 * one time limit, then collects the exit status and hands standard output to parse_plugin_response
 * only after a successful exit. Failures of the run become Auth errors and unusable answers become
 * Parse errors. The process group must be killed before the child is reaped, and the code on each
 * failure path keeps to that order.
 */
#include "registry/credential_provider/plugin.hpp"

#include <signal.h>

#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/async/timeout.hpp"
#include "platform/json/fields.hpp"
#include "platform/json/strict.hpp"
#include "platform/process/child.hpp"
#include "platform/process/read.hpp"
#include "platform/process/write.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::registry::credential_provider {

namespace json = platform::json;
namespace process = platform::process;
using platform::Result;

namespace {

RegistryError parse_error(const platform::Error& error) {
  return RegistryError::Parse{"credential provider response: " + error.to_string()};
}

// A missing name or password becomes an empty string, so an entry "{}" is accepted with both
// empty. A value of the wrong type is an error.
Result<AuthEntry> parse_auth_entry(const json::Json& entry) {
  AuthEntry auth;
  auto username = json::optional_string(entry, "username");
  if (!username) return std::unexpected(std::move(username.error()));
  auto password = json::optional_string(entry, "password");
  if (!password) return std::unexpected(std::move(password.error()));
  auth.username = username->value_or("");
  auth.password = password->value_or("");
  return auth;
}

// The operating system's text for an error made from errno, else the message.
std::string os_text(const platform::Error& error) {
  if (error.os_errno() != 0) return platform::Error::os(error.os_errno()).to_string();
  return error.to_string();
}

struct PluginStreams {
  std::string out;
  std::string err;
};

// Standard output up to its cap; past it the whole group goes, so that
// neither stream is waited on any longer.
platform::Awaitable<Result<std::string>> read_output_or_kill(process::Pipe& pipe, process::Child& child) {
  auto data = co_await process::read_to_end(pipe, kPluginOutputCap);
  // Killing the group closes its ends of the pipes, which lets the read of standard error that
  // runs beside this one come to its end. The child is not reaped here; exec_plugin does that once
  // talk has returned.
  if (!data) (void)child.kill_group(SIGKILL);
  co_return data;
}

// Writes the request and reads both streams until the plugin and all it
// started have let go of them and the plugin has ended.
platform::Awaitable<std::expected<PluginStreams, RegistryError>> talk(process::Child& child, const std::filesystem::path& path,
                                                            const std::string& request) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  auto written = co_await process::write_all(*in, request);
  // Closing the pipe gives the plugin its end of input. One that reads its request to the end
  // would otherwise wait until the time limit.
  in->close();
  if (!written) co_return std::unexpected(RegistryError::Auth{"write stdin: " + os_text(written.error())});
  // Both streams are read at the same time. Read one after the other, a plugin that fills the pipe
  // of the second would block, never close the first, and so hang the run.
  auto [read_out, read_err] =
      co_await (read_output_or_kill(*out, child) && process::read_prefix(*err, kPluginStderrKept));
  if (!read_out) {
    co_return std::unexpected(RegistryError::Auth{
        fmt::format("{} wrote more than {} bytes to standard output", path.string(), kPluginOutputCap)});
  }
  if (!read_err) {
    co_return std::unexpected(RegistryError::Auth{fmt::format("wait {}: {}", path.string(), read_err.error().to_string())});
  }
  // A plugin can close its streams and go on running, so its end is awaited here, where the time
  // limit still applies. The wait() that follows in exec_plugin has no limit around it.
  co_await child.ended();
  co_return PluginStreams{std::move(*read_out), std::move(*read_err)};
}

}  // namespace

// The ordered JSON type keeps the fields in the order they are set here, and the indent of -1
// gives a single line. Bytes in `image` that are not UTF-8 are replaced, since the default handler
// would throw on them.
std::string plugin_request(std::string_view api_version, std::string_view image) {
  nlohmann::ordered_json request;
  request["apiVersion"] = api_version;
  request["kind"] = "CredentialProviderRequest";
  request["image"] = image;
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One bad entry fails the whole answer; entries read before it are dropped with it. A missing
// "auth" leaves the list empty, but "auth": null is an error because null is not an object.
std::expected<PluginResponse, RegistryError> parse_plugin_response(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return std::unexpected(parse_error(document.error()));
  if (!document->is_object()) {
    return std::unexpected(parse_error(platform::Error("invalid type: expected a CredentialProviderResponse object")));
  }
  PluginResponse response;
  auto cache_duration = json::optional_string(*document, "cacheDuration");
  if (!cache_duration) return std::unexpected(parse_error(cache_duration.error()));
  // The text is kept as the plugin wrote it and is not checked here, so a duration such as "soon"
  // does not fail the answer.
  response.cache_duration = std::move(*cache_duration);
  if (const auto found = document->find("auth"); found != document->end()) {
    if (!found->is_object()) {
      return std::unexpected(parse_error(platform::Error("invalid type for field `auth`: expected a map of objects")));
    }
    for (const auto& [key, entry] : found->items()) {
      if (!entry.is_object()) {
        return std::unexpected(parse_error(platform::Error(fmt::format("invalid type for auth entry `{}`: expected an object", key))));
      }
      auto auth = parse_auth_entry(entry);
      if (!auth) return std::unexpected(parse_error(auth.error()));
      response.auth.emplace_back(key, std::move(*auth));
    }
  }
  return response;
}

platform::Awaitable<std::expected<PluginResponse, RegistryError>> exec_plugin(platform::async::Clock& clock,
                                                                    std::filesystem::path path, std::string image,
                                                                    std::string api_version,
                                                                    std::vector<std::string> args,
                                                                    std::vector<EnvEntry> env) {
  process::Command command({path.string()});
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // Assigning by name lets a later entry replace an earlier one of the same name.
  for (auto& [name, value] : env) command.env[name] = value;
  command.in = process::Stdio::pipe();
  command.out = process::Stdio::pipe();
  command.err = process::Stdio::pipe();
  command.own_process_group = true;
  auto child = process::spawn(co_await boost::asio::this_coro::executor, command);
  if (!child) co_return std::unexpected(RegistryError::Auth{fmt::format("spawn {}: {}", path.string(), os_text(child.error()))});

  // Whatever ends the run early, nothing the plugin started outlives it:
  // the group goes while its leader is still unreaped.
  struct GroupKill {
    // `child` is declared before the guard and so destroyed after it, which keeps this reference
    // valid in the destructor, also when the coroutine is destroyed while suspended.
    process::Child& child;
    bool armed = true;
    ~GroupKill() {
      if (armed) (void)child.kill_group(SIGKILL);
    }
  } group_kill{*child};

  const std::string request = plugin_request(api_version, image);
  // The result has two layers: the outer one is empty when the time ran out, the inner one holds
  // what talk returned. The outer must be tested first, as there is no inner value after a
  // timeout.
  auto outcome = co_await platform::async::with_timeout(clock, kPluginTimeout, talk(*child, path, request));
  if (!outcome || !*outcome) {
    // The guard is disarmed because the kill is done by hand here. Left armed, it would signal the
    // group again after wait() has reaped the leader, when the system may have given its number to
    // another process.
    group_kill.armed = false;
    (void)child->kill_group(SIGKILL);
    (void)co_await child->wait();
    if (!outcome) {
      co_return std::unexpected(
          RegistryError::Auth{fmt::format("{} timed out after {}s", path.string(), kPluginTimeout.count())});
    }
    co_return std::unexpected(std::move(outcome->error()));
  }
  group_kill.armed = false;
  const PluginStreams& streams = **outcome;
  auto status = co_await child->wait();
  if (!status) {
    co_return std::unexpected(RegistryError::Auth{fmt::format("wait {}: {}", path.string(), os_text(status.error()))});
  }
  // A failed exit outweighs anything on standard output, which is then not parsed. The start of
  // standard error goes into the message, made valid UTF-8 and trimmed.
  if (!status->success()) {
    const auto stderr_text = shared_types::lossy_utf8(streams.err);
    co_return std::unexpected(RegistryError::Auth{fmt::format("{} exited {}: {}", path.string(), status->to_string(),
                                                              shared_types::trim_white_space(stderr_text))});
  }
  co_return parse_plugin_response(streams.out);
}

}  // namespace kelvo::registry::credential_provider
