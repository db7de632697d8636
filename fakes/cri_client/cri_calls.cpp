/*
 * Turns a command name and its arguments into at most one gRPC call on a Unix socket, and the
 * outcome into a JSON body with a success flag. call() finds the command in a table, and parse()
 * checks the arguments against that entry. Only then is a Calls object built and the entry's
 * function run on it. That function fills in the request, reading JSON files where the command
 * takes them, and sends it with a fresh context. Errors travel as std::expected strings until
 * failure() wraps them for printing.
 */
#include "fakes/cri_client/cri_calls.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "cri/runtime/v1/api.grpc.pb.h"
#include "fakes/recording/recorder.hpp"
#include "platform/flags/flag_set.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"

namespace kelvo::fakes::cri_client {

namespace {

namespace cri = runtime::v1;
using nlohmann::ordered_json;

// Longer than any step kubelet waits on here: a pod's VM start, a stop's grace period.
constexpr auto kCallLimit = std::chrono::seconds(120);

// The error has no "code", which tells a call that was never sent from one that ended in a gRPC
// status.
Printed failure(std::string message) { return {ordered_json{{"error", {{"message", std::move(message)}}}}, false}; }

template <class Response>
Printed printed(const ::grpc::Status& status, const Response& reply) {
  if (!status.ok()) {
    return {
        ordered_json{{"error", {{"code", static_cast<int>(status.error_code())}, {"message", status.error_message()}}}},
        false};
  }
  return {message_json(reply)};
}

// The command's flags, read from `args`; the free arguments that follow them.
struct Flags {
  // parse() gives FlagSet the addresses of these strings. A std::map never moves its elements on
  // insertion, so the addresses stay good while later names are added.
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> rest;

  // `name` must be one of the names given to parse(), since the result of find() is dereferenced
  // without a check. Optional flags are looked up the same way as required ones, because parse()
  // makes an entry for every declared name.
  const std::string& operator[](std::string_view name) const { return values.find(name)->second; }
};

std::expected<Flags, std::string> parse(std::span<const std::string> args, const std::vector<std::string>& names,
                                        const std::vector<std::string>& required, bool free_arguments) {
  Flags flags;
  platform::flags::FlagSet set;
  for (const auto& name : names) set.add_string(name, &flags.values[name]);
  auto rest = set.parse(args);
  if (!rest) return std::unexpected(rest.error().to_string());
  for (const auto& name : required) {
    if (flags[name].empty()) return std::unexpected("--" + name + " is required");
  }
  // Without this check a stray word would be dropped silently, since exec is the only command that
  // reads `rest`.
  if (!free_arguments && !rest->empty()) return std::unexpected("unexpected argument: " + rest->front());
  flags.rest = std::move(*rest);
  return flags;
}

// An empty path gives a default message, not an error, so an optional file flag can be passed
// straight in. A caller for whom an unset field differs from an empty one must test the path
// itself, as pull() does.
template <class Message>
std::expected<Message, std::string> read_json(const std::string& path) {
  Message message;
  if (path.empty()) return message;
  auto text = platform::fs::read_file(path, platform::testing::kFileMaxBytes);
  if (!text) return std::unexpected("read " + path + ": " + text.error().to_string());
  if (auto parsed = google::protobuf::util::JsonStringToMessage(*text, &message); !parsed.ok()) {
    return std::unexpected("parse " + path + ": " + parsed.ToString());
  }
  return message;
}

// Empty text means 0. `used` must reach the end of the text: "5s" converts to 5 with `used` 1
// against a size of 2, so it is refused. "-1" converts fully but fails the sign test, and words or
// overflowing numbers make stoll throw; they all end in the same message.
std::expected<std::int64_t, std::string> seconds(const std::string& text) {
  if (text.empty()) return 0;
  std::size_t used = 0;
  try {
    const auto value = std::stoll(text, &used);
    if (used == text.size() && value >= 0) return value;
  } catch (const std::exception&) {
  }
  return std::unexpected("--timeout: not a number of seconds: " + text);
}

// One connection's worth of CRI calls. Each public method checks its input first and sends a
// single blocking call, or returns a failure having sent nothing.
class Calls {
 public:
  explicit Calls(const std::string& address)
      : channel_(::grpc::CreateChannel("unix:" + address, ::grpc::InsecureChannelCredentials())),
        runtime_(cri::RuntimeService::NewStub(channel_)),
        images_(cri::ImageService::NewStub(channel_)) {}

  Printed run_pod(const Flags& flags) {
    auto config = read_json<cri::PodSandboxConfig>(flags["config"]);
    if (!config) return failure(config.error());
    cri::RunPodSandboxRequest request;
    *request.mutable_config() = std::move(*config);
    request.set_runtime_handler(flags["handler"]);
    return unary(&cri::RuntimeService::Stub::RunPodSandbox, *runtime_, request);
  }

  Printed pull(const Flags& flags) {
    auto config = read_json<cri::PodSandboxConfig>(flags["pod-config"]);
    if (!config) return failure(config.error());
    cri::PullImageRequest request;
    request.mutable_image()->set_image(flags["image"]);
    // Calling mutable_sandbox_config() marks the field as present even when the message is empty,
    // so it is left alone unless a file was named.
    if (!flags["pod-config"].empty()) *request.mutable_sandbox_config() = std::move(*config);
    return unary(&cri::ImageService::Stub::PullImage, *images_, request);
  }

  Printed create(const Flags& flags) {
    auto config = read_json<cri::ContainerConfig>(flags["config"]);
    if (!config) return failure(config.error());
    auto pod = read_json<cri::PodSandboxConfig>(flags["pod-config"]);
    if (!pod) return failure(pod.error());
    cri::CreateContainerRequest request;
    request.set_pod_sandbox_id(flags["pod"]);
    *request.mutable_config() = std::move(*config);
    *request.mutable_sandbox_config() = std::move(*pod);
    return unary(&cri::RuntimeService::Stub::CreateContainer, *runtime_, request);
  }

  template <class Request>
  Printed by_id(const Flags& flags, auto method) {
    Request request;
    // Picks the setter that the request type has, at compile time: StartContainerRequest takes a
    // container id, StopPodSandboxRequest a sandbox id. `method` must be the stub method for the
    // same Request type, or unary() does not compile.
    if constexpr (requires { request.set_container_id(""); }) {
      request.set_container_id(flags["id"]);
    } else {
      request.set_pod_sandbox_id(flags["id"]);
    }
    return unary(method, *runtime_, request);
  }

  Printed stop(const Flags& flags) {
    auto timeout = seconds(flags["timeout"]);
    if (!timeout) return failure(timeout.error());
    cri::StopContainerRequest request;
    request.set_container_id(flags["id"]);
    request.set_timeout(*timeout);
    return unary(&cri::RuntimeService::Stub::StopContainer, *runtime_, request);
  }

  Printed exec(const Flags& flags) {
    auto timeout = seconds(flags["timeout"]);
    if (!timeout) return failure(timeout.error());
    if (flags.rest.empty()) return failure("exec: a command is required after --");
    cri::ExecSyncRequest request;
    request.set_container_id(flags["id"]);
    request.set_timeout(*timeout);
    for (const auto& arg : flags.rest) request.add_cmd(arg);
    cri::ExecSyncResponse reply;
    const auto status = runtime_->ExecSync(context().get(), request, &reply);
    // The reply is ignored on this path; printed() reports the code and message of the status.
    if (!status.ok()) return printed(status, reply);
    // Text, not protobuf JSON's base64: the output is what a reader compares.
    return {ordered_json{{"stdout", reply.stdout()}, {"stderr", reply.stderr()}, {"exit_code", reply.exit_code()}}};
  }

 private:
  // gRPC allows a ClientContext to be used for one call only, so each call makes its own. The
  // deadline is a point in time, not a duration, and so is worked out just before sending. At the
  // call sites the temporary pointer lives until the full expression ends, which is after the
  // blocking call returns.
  static std::unique_ptr<::grpc::ClientContext> context() {
    auto context = std::make_unique<::grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + kCallLimit);
    return context;
  }

  // Response is deduced from the method pointer, so callers name only the method, the stub and the
  // request.
  template <class Stub, class Request, class Response>
  static Printed unary(::grpc::Status (Stub::*method)(::grpc::ClientContext*, const Request&, Response*), Stub& stub,
                       const Request& request) {
    Response reply;
    const auto status = (stub.*method)(context().get(), request, &reply);
    return printed(status, reply);
  }

  // Declared before the stubs because members are initialised in declaration order and both stubs
  // are made from it.
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<cri::RuntimeService::Stub> runtime_;
  std::unique_ptr<cri::ImageService::Stub> images_;
};

}  // namespace

Printed call(const std::string& address, const std::string& command, std::span<const std::string> args) {
  using Stub = cri::RuntimeService::Stub;
  struct Command {
    std::vector<std::string> flags;
    std::vector<std::string> required;
    bool free_arguments;
    std::function<Printed(Calls&, const Flags&)> run;
  };
  // Each entry holds the accepted flags, the required ones, whether free arguments may follow, and
  // the function to run. Every flag that function reads, and every required one, must be in the
  // first list, because Flags does not check its lookups.
  const std::map<std::string, Command, std::less<>> commands{
      {"run-pod", {{"config", "handler"}, {"config"}, false, &Calls::run_pod}},
      {"pull", {{"image", "pod-config"}, {"image"}, false, &Calls::pull}},
      {"create", {{"pod", "config", "pod-config"}, {"pod", "config"}, false, &Calls::create}},
      {"start",
       {{"id"},
        {"id"},
        false,
        [](Calls& c, const Flags& f) { return c.by_id<cri::StartContainerRequest>(f, &Stub::StartContainer); }}},
      {"status",
       {{"id"},
        {"id"},
        false,
        [](Calls& c, const Flags& f) { return c.by_id<cri::ContainerStatusRequest>(f, &Stub::ContainerStatus); }}},
      {"remove",
       {{"id"},
        {"id"},
        false,
        [](Calls& c, const Flags& f) { return c.by_id<cri::RemoveContainerRequest>(f, &Stub::RemoveContainer); }}},
      {"stop", {{"id", "timeout"}, {"id"}, false, &Calls::stop}},
      {"exec", {{"id", "timeout"}, {"id"}, true, &Calls::exec}},
      {"stop-pod",
       {{"id"},
        {"id"},
        false,
        [](Calls& c, const Flags& f) { return c.by_id<cri::StopPodSandboxRequest>(f, &Stub::StopPodSandbox); }}},
      {"pod-status",
       {{"id"},
        {"id"},
        false,
        [](Calls& c, const Flags& f) { return c.by_id<cri::PodSandboxStatusRequest>(f, &Stub::PodSandboxStatus); }}},
      {"remove-pod",
       {{"id"},
        {"id"},
        false,
        [](Calls& c, const Flags& f) { return c.by_id<cri::RemovePodSandboxRequest>(f, &Stub::RemovePodSandbox); }}},
  };
  const auto found = commands.find(command);
  if (found == commands.end()) return failure("unknown command: " + command);
  auto flags = parse(args, found->second.flags, found->second.required, found->second.free_arguments);
  // Only flag errors get the command's name in front, as in "start: --id is required". Failures
  // from the run functions are printed as they are, which is why exec() spells out its own prefix.
  if (!flags) return failure(command + ": " + flags.error());
  Calls calls(address);
  return found->second.run(calls, *flags);
}

}  // namespace kelvo::fakes::cri_client
