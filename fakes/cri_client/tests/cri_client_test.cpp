// The CRI client stand-in against a scripted CRI server: each command sends
// the request kubelet would, and prints the reply or the status.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/cri_methods.hpp"
#include "build_paths.hpp"
#include "cri/runtime/v1/api.pb.h"
#include "fakes/cri_server/scripted_cri.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::fakes::cri_client {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the built client as a child process against a gRPC server living in the test process.
// GoogleTest makes a new fixture for each test, so the directory, the socket, the scripts and the
// recorded calls are not shared between tests.
class CriEndToEndClient : public ::testing::Test {
 protected:
  CriEndToEndClient() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array. The short
    // path also helps the socket fit the small length limit of Unix socket addresses.
    char tmpl[] = "/tmp/kcric-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket(), ::grpc::InsecureServerCredentials());
    // A generic service gets calls by method name, so this one object can answer for both
    // RuntimeService and ImageService.
    builder.RegisterCallbackGenericService(&cri_);
    // The server is listening once this returns, so a client started afterwards can connect
    // without retrying.
    server_ = builder.BuildAndStart();
    (void)platform::fs::write_file(dir_ / "pod.json", R"({"metadata": {"name": "web", "uid": "u1"}})");
    (void)platform::fs::write_file(dir_ / "app.json", R"({"metadata": {"name": "app"}, "image": {"image": "i:1"}})");
  }
  ~CriEndToEndClient() override {
    // Stops the server before the directory holding its socket is removed.
    server_->Shutdown();
    fs::remove_all(dir_);
  }

  std::string socket() const { return (dir_ / "cri.sock").string(); }
  std::string file(const char* name) const { return (dir_ / name).string(); }

  // cri-client's printed line and exit code.
  std::pair<json, int> client(std::vector<std::string> args) {
    // The test's arguments begin at the command: {"start", "--id", "c1"} becomes the executable,
    // --address, the socket, then start --id c1.
    args.insert(args.begin(), {build_paths::kCriClientExecutable, "--address", socket()});
    boost::asio::io_context io;
    auto out = platform::testing::run(io, platform::process::output(platform::process::Command(std::move(args)),
                                                                    platform::testing::kCommandOutputMaxBytes));
    if (!out) throw std::runtime_error(out.error().to_string());
    // The whole output is parsed as one document, so a second JSON line or stray text would throw
    // here and fail the test.
    return {json::parse(out->out), out->status.code()};
  }

  // The fields a recorded request sets, as protobuf JSON.
  static json set_fields(const cri_server::RecordedCall& call) {
    // Turns the path "/runtime.v1.RuntimeService/StopContainer" into the full name
    // "runtime.v1.RuntimeService.StopContainer": the leading slash goes and the last one becomes a
    // dot.
    std::string name = call.method.substr(1);
    name[name.rfind('/')] = '.';
    const auto* method = apis::find_cri_method(name);
    if (method == nullptr) return json("unknown method " + call.method);
    // The request type is found from the method's descriptor, so one helper decodes the requests
    // of every command.
    std::unique_ptr<google::protobuf::Message> request(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->input_type())->New());
    // Parsing and printing again brings the request to one form: lowerCamelCase names, with scalar
    // fields holding their zero value left out. Problems are returned as JSON strings, so that the
    // caller's comparison fails and shows the text.
    std::string text;
    if (!google::protobuf::util::JsonStringToMessage(call.request_json, request.get()).ok() ||
        !google::protobuf::util::MessageToJsonString(*request, &text).ok()) {
      return json("undecodable " + call.request_json);
    }
    return json::parse(text);
  }

  fs::path dir_;
  cri_server::ScriptedCri cri_;
  // Declared after cri_, so it is destroyed before the service it calls into.
  std::unique_ptr<::grpc::Server> server_;
};

// Nothing is scripted here, so the expected exit code of 0 rests on ScriptedCri answering an
// unscripted method with OK.
TEST_F(CriEndToEndClient, EachCommandSendsKubeletsRequest) {
  const json pod = json::parse(R"({"metadata": {"name": "web", "uid": "u1"}})");
  struct Case {
    std::vector<std::string> args;
    std::string method;
    json request;
  };
  // The timeouts are expected as strings, "5" and "3", because protobuf's JSON mapping writes
  // 64-bit integers that way. The pull without --pod-config must show no sandboxConfig at all, not
  // an empty one.
  const Case cases[] = {
      {{"run-pod", "--config", file("pod.json"), "--handler", "isolated-sandbox"},
       "/runtime.v1.RuntimeService/RunPodSandbox",
       {{"config", pod}, {"runtimeHandler", "isolated-sandbox"}}},
      {{"pull", "--image", "i:1", "--pod-config", file("pod.json")},
       "/runtime.v1.ImageService/PullImage",
       {{"image", {{"image", "i:1"}}}, {"sandboxConfig", pod}}},
      {{"pull", "--image", "i:1"}, "/runtime.v1.ImageService/PullImage", {{"image", {{"image", "i:1"}}}}},
      {{"create", "--pod", "p1", "--config", file("app.json"), "--pod-config", file("pod.json")},
       "/runtime.v1.RuntimeService/CreateContainer",
       {{"podSandboxId", "p1"},
        {"config", {{"metadata", {{"name", "app"}}}, {"image", {{"image", "i:1"}}}}},
        {"sandboxConfig", pod}}},
      {{"start", "--id", "c1"}, "/runtime.v1.RuntimeService/StartContainer", {{"containerId", "c1"}}},
      {{"status", "--id", "c1"}, "/runtime.v1.RuntimeService/ContainerStatus", {{"containerId", "c1"}}},
      {{"stop", "--id", "c1", "--timeout", "5"},
       "/runtime.v1.RuntimeService/StopContainer",
       {{"containerId", "c1"}, {"timeout", "5"}}},
      {{"exec", "--id", "c1", "--timeout", "3", "--", "sh", "-c", "echo hi"},
       "/runtime.v1.RuntimeService/ExecSync",
       {{"containerId", "c1"}, {"cmd", {"sh", "-c", "echo hi"}}, {"timeout", "3"}}},
      {{"remove", "--id", "c1"}, "/runtime.v1.RuntimeService/RemoveContainer", {{"containerId", "c1"}}},
      {{"pod-status", "--id", "p1"}, "/runtime.v1.RuntimeService/PodSandboxStatus", {{"podSandboxId", "p1"}}},
      {{"stop-pod", "--id", "p1"}, "/runtime.v1.RuntimeService/StopPodSandbox", {{"podSandboxId", "p1"}}},
      {{"remove-pod", "--id", "p1"}, "/runtime.v1.RuntimeService/RemovePodSandbox", {{"podSandboxId", "p1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // Calls pile up over the loop, so each case is measured from the count before it ran.
    const auto before = cri_.calls().size();
    const auto [printed, code] = client(c.args);
    EXPECT_EQ(code, 0) << printed;
    const auto calls = cri_.calls();
    // Stops the test on a mismatch, since back() below would otherwise read an earlier case's
    // call, or an empty list.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().method, c.method);
    EXPECT_EQ(set_fields(calls.back()), c.request);
  }
}

TEST_F(CriEndToEndClient, RepliesAndStatusesArePrintedAsOneJsonLine) {
  runtime::v1::ExecSyncResponse exec;
  exec.set_stdout("hi\n");
  // This status belongs to the command run in the container. It is part of a successful reply, so
  // the client itself is still expected to exit with 0.
  exec.set_exit_code(3);
  cri_server::MethodScript exec_reply;
  exec_reply.reply = exec.SerializeAsString();
  cri_.script("/runtime.v1.RuntimeService/ExecSync", exec_reply);
  runtime::v1::RunPodSandboxResponse ran;
  ran.set_pod_sandbox_id("p1");
  cri_server::MethodScript ran_reply;
  ran_reply.reply = ran.SerializeAsString();
  cri_.script("/runtime.v1.RuntimeService/RunPodSandbox", ran_reply);
  cri_server::MethodScript refusal;
  // NOT_FOUND is the 5 expected as "code" below.
  refusal.status = ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "no such container");
  cri_.script("/runtime.v1.RuntimeService/StartContainer", refusal);
  struct Case {
    std::vector<std::string> args;
    json printed;
    int code;
  };
  // Printed replies use .proto names such as pod_sandbox_id, unlike the camel-case names that
  // set_fields() gives.
  const Case cases[] = {
      {{"exec", "--id", "c1", "--", "true"}, {{"stdout", "hi\n"}, {"stderr", ""}, {"exit_code", 3}}, 0},
      {{"run-pod", "--config", file("pod.json")}, {{"pod_sandbox_id", "p1"}}, 0},
      {{"start", "--id", "c1"}, {{"error", {{"code", 5}, {"message", "no such container"}}}}, 1},
      // Nothing is sent for a call that cannot be made.
      {{"exec", "--id", "c1"}, {{"error", {{"message", "exec: a command is required after --"}}}}, 1},
      {{"stop", "--id", "c1", "--timeout", "-1"},
       {{"error", {{"message", "--timeout: not a number of seconds: -1"}}}},
       1},
      {{"run-pod", "--config", file("missing.json")},
       {{"error", {{"message", "read " + file("missing.json") + ": No such file or directory (os error 2)"}}}},
       1},
      {{"start"}, {{"error", {{"message", "start: --id is required"}}}}, 1},
      {{"kill", "--id", "c1"}, {{"error", {{"message", "unknown command: kill"}}}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto [printed, code] = client(c.args);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(code, c.code);
  }
  // Only the first three cases reach the server. The other five fail inside the client, and a
  // command that sent its request before checking its input would raise this count.
  EXPECT_EQ(cri_.calls().size(), 3u);
}

}  // namespace
}  // namespace kelvo::fakes::cri_client
