// sandbox-ctl: drives one pod sandbox through a containerd 1.7 the way the
// CRI plugin would, and prints each reply as JSON on standard output.
//
//   sandbox-ctl -address <containerd socket> -id <sandbox id> [-namespace k8s.io]
//               [-shim <shim binary>] [-state-dir /run/kelvo-sandbox] [-direct] [-bundle <dir>]
//               <command> [flags]
//
// Commands: create -config <pod.json> [-netns <path>], start,
// status, wait [-timeout-ms <n>], stop, platform, shutdown (through
// containerd's Controller); metrics (the shim's SandboxMetrics through its own
// socket); delete [-bundle <dir>] (the shim binary's delete action as
// containerd runs it).
//
// With -direct the commands skip containerd's Controller and do what it does
// themselves: create runs the shim's start action in the bundle directory
// (default: the working directory), which leaves the socket address in the
// bundle's "address" file, and calls CreateSandbox there; the others call that
// socket. containerd 1.7.13's Controller/Create drops the netns path, so a pod
// with host networking needs this.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "cgroups/v2/metrics.pb.h"
#include "containerd/runtime/task/v2/shim.pb.h"
#include "fakes/sandbox_controller/sandbox_controller_client.hpp"
#include "fakes/sandbox_controller/shim_actions.hpp"
#include "fakes/sandbox_controller/shim_sandbox_client.hpp"
#include "platform/flags/flag_set.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::fakes::sandbox_controller {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::milliseconds kDefaultWait{60'000};

struct Options {
  Options() {}

  std::string address;
  std::string namespace_name = "k8s.io";
  std::string id;
  std::string shim = "containerd-shim-kelvo-sandbox-v2";
  std::string state_dir = "/run/kelvo-sandbox";
  bool direct = false;
  std::string bundle = fs::current_path().string();

  ShimInvocation invocation(const std::string& bundle) const {
    return ShimInvocation{shim, namespace_name, address, id, bundle};
  }
};

// A reply or an error, as the JSON line printed; the exit status follows it.
struct Printed {
  json body;
  bool ok = true;
};

json as_json(const google::protobuf::Message& message) {
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(message, &text, options);
  return json::parse(text);
}

template <class Response>
Printed printed(const GrpcResult<Response>& reply) {
  if (!reply) {
    return {json{{"error", {{"code", reply.error().error_code()}, {"message", reply.error().error_message()}}}}, false};
  }
  return {as_json(*reply)};
}

Printed failure(std::string message) { return {json{{"error", {{"message", std::move(message)}}}}, false}; }

// Parses the command's own flags; the free arguments are refused.
bool parse_flags(platform::flags::FlagSet& flags, std::span<const std::string> args, Printed& refusal) {
  auto rest = flags.parse(args);
  if (!rest) {
    refusal = failure(rest.error().to_string());
    return false;
  }
  if (!rest->empty()) {
    refusal = failure("unexpected argument: " + rest->front());
    return false;
  }
  return true;
}

template <class Response>
Printed printed_ttrpc(const protocol::TtrpcResult<Response>& reply) {
  if (!reply && reply.error().kind() == protocol::TtrpcError::Kind::RpcStatus) {
    const auto& status = reply.error().status();
    return {json{{"error", {{"code", status.code}, {"message", status.message}}}}, false};
  }
  if (!reply) return failure(reply.error().to_string());
  return {as_json(*reply)};
}

// Calls the shim's socket directly: the one recorded in the bundle with
// -direct, else the one its state directory records. What `call` passes by
// reference must outlive this call.
template <class Call>
auto call_shim(const Options& options, Call call)
    -> decltype(platform::testing::run(std::declval<boost::asio::io_context&>(),
                                       call(std::declval<protocol::SandboxClient&>()))) {
  const auto record =
      options.direct ? fs::path(options.bundle) / "address" : fs::path(options.state_dir) / options.id / "address";
  auto address = platform::fs::read_file(record, platform::testing::kFileMaxBytes);
  if (!address) return std::unexpected(protocol::TtrpcError::others("shim address: " + address.error().to_string()));
  boost::asio::io_context io;
  auto shim = platform::testing::run(io, connect_shim_sandbox(io.get_executor(), *address));
  if (!shim) return std::unexpected(std::move(shim.error()));
  return platform::testing::run(io, call(*shim));
}

Printed create(const Options& options, std::span<const std::string> args) {
  std::string config;
  std::string netns;
  platform::flags::FlagSet flags;
  flags.add_string("config", &config);
  flags.add_string("netns", &netns);
  Printed refusal;
  if (!parse_flags(flags, args, refusal)) return refusal;
  if (config.empty()) return failure("create: -config is required");
  auto text = platform::fs::read_file(config, platform::testing::kFileMaxBytes);
  if (!text) return failure("read " + config + ": " + text.error().to_string());
  runtime::v1::PodSandboxConfig pod;
  if (auto parsed = google::protobuf::util::JsonStringToMessage(*text, &pod); !parsed.ok()) {
    return failure("parse " + config + ": " + parsed.ToString());
  }
  if (options.direct) {
    // The shim's start action leaves its address in the bundle, where call_shim reads it.
    auto address = run_start_action(options.invocation(options.bundle));
    if (!address) return failure(address.error().to_string());
    protocol::sandbox_api::CreateSandboxRequest request;
    request.set_sandbox_id(options.id);
    request.set_bundle_path(options.bundle);
    request.set_netns_path(netns);
    request.mutable_options()->PackFrom(pod);
    const protocol::Context context;
    return printed_ttrpc(
        call_shim(options, [&](protocol::SandboxClient& shim) { return shim.create_sandbox(context, request); }));
  }
  SandboxControllerClient client(options.address, options.namespace_name);
  auto stored = client.store_create(options.id, pod);
  if (!stored) return printed(stored);
  return printed(client.create(options.id, netns, pod));
}

Printed wait(const Options& options, std::span<const std::string> args) {
  std::string limit = std::to_string(kDefaultWait.count());
  platform::flags::FlagSet flags;
  flags.add_string("timeout-ms", &limit);
  Printed refusal;
  if (!parse_flags(flags, args, refusal)) return refusal;
  const std::chrono::milliseconds timeout(std::stoll(limit));
  if (options.direct) {
    protocol::sandbox_api::WaitSandboxRequest request;
    request.set_sandbox_id(options.id);
    const protocol::Context context(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
    return printed_ttrpc(
        call_shim(options, [&](protocol::SandboxClient& shim) { return shim.wait_sandbox(context, request); }));
  }
  return printed(SandboxControllerClient(options.address, options.namespace_name).wait(options.id, timeout));
}

// The Any's value decoded by its type, which carries no type-server prefix.
Printed metrics(const Options& options) {
  protocol::sandbox_api::SandboxMetricsRequest request;
  request.set_sandbox_id(options.id);
  const protocol::Context context;
  auto reply =
      call_shim(options, [&](protocol::SandboxClient& shim) { return shim.sandbox_metrics(context, request); });
  if (!reply) return printed_ttrpc(reply);
  io::containerd::cgroups::v2::Metrics values;
  values.ParseFromString(reply->metrics().data().value());
  auto metric = reply->metrics();
  const std::string type = metric.data().type_url();
  metric.clear_data();
  json body = as_json(metric);
  body["data"] = {{"type_url", type}, {"value", as_json(values)}};
  return {json{{"metrics", std::move(body)}}};
}

// The calls without flags, straight to the shim's Sandbox service.
Printed direct_call(const Options& options, const std::string& command) {
  namespace api = protocol::sandbox_api;
  const protocol::Context context;
  auto request = [&options]<class Request>(Request message) {
    message.set_sandbox_id(options.id);
    return message;
  };
  if (command == "start") {
    const auto message = request(api::StartSandboxRequest());
    return printed_ttrpc(
        call_shim(options, [&](protocol::SandboxClient& s) { return s.start_sandbox(context, message); }));
  }
  if (command == "status") {
    auto message = request(api::SandboxStatusRequest());
    message.set_verbose(true);
    return printed_ttrpc(
        call_shim(options, [&](protocol::SandboxClient& s) { return s.sandbox_status(context, message); }));
  }
  if (command == "stop") {
    const auto message = request(api::StopSandboxRequest());
    return printed_ttrpc(
        call_shim(options, [&](protocol::SandboxClient& s) { return s.stop_sandbox(context, message); }));
  }
  if (command == "platform") {
    const auto message = request(api::PlatformRequest());
    return printed_ttrpc(call_shim(options, [&](protocol::SandboxClient& s) { return s.platform(context, message); }));
  }
  if (command == "shutdown") {
    const auto message = request(api::ShutdownSandboxRequest());
    return printed_ttrpc(
        call_shim(options, [&](protocol::SandboxClient& s) { return s.shutdown_sandbox(context, message); }));
  }
  return failure("unknown command: " + command);
}

Printed delete_shim(const Options& options, std::span<const std::string> args) {
  std::string bundle = options.bundle;
  platform::flags::FlagSet flags;
  flags.add_string("bundle", &bundle);
  Printed refusal;
  if (!parse_flags(flags, args, refusal)) return refusal;
  auto reply = run_delete_action(options.invocation(bundle));
  if (!reply) return failure(reply.error().to_string());
  return {as_json(*reply)};
}

Printed run_command(const Options& options, const std::string& command, std::span<const std::string> args) {
  if (command == "metrics") return metrics(options);
  if (command == "delete") return delete_shim(options, args);
  if (command == "create") return create(options, args);
  if (command == "wait") return wait(options, args);
  if (!args.empty()) return failure(command + ": unexpected argument: " + args.front());
  if (options.direct) return direct_call(options, command);
  SandboxControllerClient client(options.address, options.namespace_name);
  if (command == "start") return printed(client.start(options.id));
  if (command == "status") return printed(client.status(options.id, true));
  if (command == "stop") return printed(client.stop(options.id));
  if (command == "platform") return printed(client.platform(options.id));
  if (command == "shutdown") return printed(client.shutdown(options.id));
  return failure("unknown command: " + command);
}

int run(std::span<const std::string> args) {
  Options options;
  platform::flags::FlagSet flags;
  flags.add_string("address", &options.address);
  flags.add_string("namespace", &options.namespace_name);
  flags.add_string("id", &options.id);
  flags.add_string("shim", &options.shim);
  flags.add_string("state-dir", &options.state_dir);
  flags.add_bool("direct", &options.direct);
  flags.add_string("bundle", &options.bundle);
  auto rest = flags.parse(args);
  Printed result;
  if (!rest) {
    result = failure(rest.error().to_string());
  } else if (rest->empty() || options.address.empty() || options.id.empty()) {
    result = failure("usage: sandbox-ctl -address <containerd socket> -id <sandbox id> <command> [flags]");
  } else {
    result = run_command(options, rest->front(), std::span<const std::string>(*rest).subspan(1));
  }
  std::fputs((result.body.dump() + "\n").c_str(), stdout);
  return result.ok ? 0 : 1;
}

}  // namespace
}  // namespace kelvo::fakes::sandbox_controller

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return kelvo::fakes::sandbox_controller::run(args);
}
