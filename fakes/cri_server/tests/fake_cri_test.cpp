/*
 * Runs the fake CRI executable as a child process and checks it from outside, through its socket
 * and its record file. Each test has a temporary directory for both; start() launches the fake and
 * returns once it serves, and only then can list() make a real gRPC call against it. The tests
 * cover the scripted sandboxes, the recorded requests and a scripted failure.
 */
#include <stdlib.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "cri/runtime/v1/api.grpc.pb.h"
#include "fakes/cri_server/runtime_service.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/child.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/spawn_ready.hpp"

namespace kelvo::fakes::cri_server {
namespace {

namespace asio = boost::asio;

class FakeCriTest : public ::testing::Test {
 protected:
  static std::filesystem::path make_dir() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string; afterwards it
    // holds the name of the created directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-fake-cri-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }
  ~FakeCriTest() override { std::filesystem::remove_all(dir_); }

  // Starts the fake with `extra` arguments and waits until it serves.
  platform::process::Child start(std::vector<std::string> extra) {
    std::vector<std::string> argv{build_paths::kFakeCriExecutable, "--socket", socket_.native(), "--record",
                                  record_.native()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return platform::testing::spawn_ready(io_, platform::process::Command(std::move(argv)));
  }

  grpc::Status list(const runtime::v1::ListPodSandboxRequest& request, runtime::v1::ListPodSandboxResponse& response) {
    auto stub = runtime::v1::RuntimeService::NewStub(
        grpc::CreateChannel("unix:" + socket_.native(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    return stub->ListPodSandbox(&context, request, &response);
  }

  asio::io_context io_;
  // Declared before the two paths below, which are built from it: members are initialised in
  // declaration order.
  std::filesystem::path dir_ = make_dir();
  std::filesystem::path socket_ = dir_ / "cri.sock";
  std::filesystem::path record_ = dir_ / "requests.jsonl";
};

TEST_F(FakeCriTest, AnswersWithTheScriptedSandboxesAndRecordsWhetherTheStateWasSet) {
  const auto sandboxes = dir_ / "sandboxes.txtpb";
  ASSERT_TRUE(platform::fs::write_file(sandboxes, R"(items { id: "b" runtime_handler: "isolated-sandbox"
                                                             metadata { name: "web-0" namespace: "default" } }
                                                     items { id: "a" runtime_handler: "runc" })"));
  auto child = start({"--sandboxes", sandboxes.native()});

  runtime::v1::ListPodSandboxRequest with_state;
  // Only creates the nested message; its enum stays at the default. That is enough to make the
  // state present, which the record must tell apart from a request without one.
  with_state.mutable_filter()->mutable_state();
  runtime::v1::ListPodSandboxResponse response;
  ASSERT_TRUE(list(with_state, response).ok());
  ASSERT_EQ(response.items_size(), 2);
  // "b" comes before "a" as in the file, so the fake must keep the scripted order and not sort by
  // id.
  EXPECT_EQ(response.items(0).id(), "b");
  EXPECT_EQ(response.items(0).metadata().namespace_(), "default");
  EXPECT_EQ(response.items(1).runtime_handler(), "runc");
  ASSERT_TRUE(list(runtime::v1::ListPodSandboxRequest(), response).ok());

  // One line per request, in call order. The first shows the state although it holds its default
  // value; the second, sent without a filter, is just "{}".
  EXPECT_EQ(platform::fs::read_file(record_, platform::testing::kFileMaxBytes).value(),
            "{\"filter\":{\"id\":\"\",\"state\":{\"state\":\"SANDBOX_READY\"},\"labelSelector\":{}}}\n"
            "{}\n");
}

TEST_F(FakeCriTest, FailsEveryListingAsScripted) {
  auto child = start({"--fail-with", "UNAVAILABLE:containerd is restarting"});
  runtime::v1::ListPodSandboxResponse response;
  const auto status = list(runtime::v1::ListPodSandboxRequest(), response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  // The message is the text after the colon, passed on without the code.
  EXPECT_EQ(status.error_message(), "containerd is restarting");
}

}  // namespace
}  // namespace kelvo::fakes::cri_server
