// sandbox-ctl: drives one pod sandbox through a containerd 1.7 the way the
// CRI plugin would, and prints each reply as JSON on standard output.
//
//   sandbox-ctl -address <containerd socket> -id <sandbox id> [-namespace k8s.io]
//               [-shim <shim binary>] [-state-dir /run/kelvo-sandbox] <command> [flags]
//
// Commands: create -config <pod.json> [-netns <path>], start, status, wait
// [-timeout-ms <n>], stop, platform, shutdown (through containerd's
// Controller); metrics (the shim's SandboxMetrics through its own socket);
// delete [-bundle <dir>] (the shim binary's delete action as containerd runs it).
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
#include "fakes/sandbox_controller/shim_sandbox_client.hpp"
#include "platform/flags/flag_set.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/read.hpp"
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

Printed create(const Options& options, SandboxControllerClient& client, std::span<const std::string> args) {
  std::string config;
  std::string netns;
  platform::flags::FlagSet flags;
  flags.add_string("config", &config);
  flags.add_string("netns", &netns);
  Printed refusal;
  if (!parse_flags(flags, args, refusal)) return refusal;
  if (config.empty()) return failure("create: -config is required");
  auto text = platform::fs::read_file(config);
  if (!text) return failure("read " + config + ": " + text.error().to_string());
  runtime::v1::PodSandboxConfig pod;
  if (auto parsed = google::protobuf::util::JsonStringToMessage(*text, &pod); !parsed.ok()) {
    return failure("parse " + config + ": " + parsed.ToString());
  }
  auto stored = client.store_create(options.id, pod);
  if (!stored) return printed(stored);
  return printed(client.create(options.id, netns, pod));
}

Printed wait(const Options& options, SandboxControllerClient& client, std::span<const std::string> args) {
  std::string limit = std::to_string(kDefaultWait.count());
  platform::flags::FlagSet flags;
  flags.add_string("timeout-ms", &limit);
  Printed refusal;
  if (!parse_flags(flags, args, refusal)) return refusal;
  return printed(client.wait(options.id, std::chrono::milliseconds(std::stoll(limit))));
}

// The Any's value decoded by its type, which carries no type-server prefix.
Printed metrics(const Options& options) {
  auto address = platform::fs::read_file(fs::path(options.state_dir) / options.id / "address");
  if (!address) return failure("shim address: " + address.error().to_string());
  boost::asio::io_context io;
  auto shim = platform::testing::run(io, connect_shim_sandbox(io.get_executor(), *address));
  if (!shim) return failure(shim.error().to_string());
  protocol::sandbox_api::SandboxMetricsRequest request;
  request.set_sandbox_id(options.id);
  auto reply = platform::testing::run(io, shim->sandbox_metrics(protocol::Context(), request));
  if (!reply && reply.error().kind() == protocol::TtrpcError::Kind::RpcStatus) {
    const auto& status = reply.error().status();
    return {json{{"error", {{"code", status.code}, {"message", status.message}}}}, false};
  }
  if (!reply) return failure(reply.error().to_string());
  io::containerd::cgroups::v2::Metrics values;
  values.ParseFromString(reply->metrics().data().value());
  auto metric = reply->metrics();
  const std::string type = metric.data().type_url();
  metric.clear_data();
  json body = as_json(metric);
  body["data"] = {{"type_url", type}, {"value", as_json(values)}};
  return {json{{"metrics", std::move(body)}}};
}

Printed delete_shim(const Options& options, std::span<const std::string> args) {
  std::string bundle = fs::current_path().string();
  platform::flags::FlagSet flags;
  flags.add_string("bundle", &bundle);
  Printed refusal;
  if (!parse_flags(flags, args, refusal)) return refusal;
  platform::process::Command command({options.shim, "-namespace", options.namespace_name, "-address", options.address,
                                      "-publish-binary", "", "-id", options.id, "-bundle", bundle, "delete"});
  command.cwd = bundle;
  boost::asio::io_context io;
  auto out = platform::testing::run(io, platform::process::output(std::move(command)));
  if (!out) return failure(out.error().to_string());
  if (!out->status.success()) return failure(fmt::format("delete: {}: {}", out->status.to_string(), out->err));
  containerd::task::v2::DeleteResponse reply;
  if (!reply.ParseFromString(out->out)) return failure("delete: the reply is not a DeleteResponse");
  return {as_json(reply)};
}

Printed run_command(const Options& options, const std::string& command, std::span<const std::string> args) {
  if (command == "metrics") return metrics(options);
  if (command == "delete") return delete_shim(options, args);
  SandboxControllerClient client(options.address, options.namespace_name);
  if (command == "create") return create(options, client, args);
  if (command == "wait") return wait(options, client, args);
  if (!args.empty()) return failure(command + ": unexpected argument: " + args.front());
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
