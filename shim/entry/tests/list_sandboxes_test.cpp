#include "shim/entry/list_sandboxes.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes/cri_server/runtime_service.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"
#include "shim/entry/tests/memory_file.hpp"

namespace kelvo::shim::entry {
namespace {

namespace cri = runtime::v1;
namespace cri_server = fakes::cri_server;

cri::PodSandbox sandbox(std::string id, std::string handler, std::string pod_namespace = "", std::string name = "") {
  cri::PodSandbox item;
  item.set_id(std::move(id));
  item.set_runtime_handler(std::move(handler));
  if (!name.empty()) {
    item.mutable_metadata()->set_namespace_(std::move(pod_namespace));
    item.mutable_metadata()->set_name(std::move(name));
  }
  return item;
}

cri::ListPodSandboxResponse reply(std::initializer_list<cri::PodSandbox> items) {
  cri::ListPodSandboxResponse response;
  for (const auto& item : items) *response.add_items() = item;
  return response;
}

TEST(ListArgumentsTest, TakesNothingOrTheContainerdFlagWithAValue) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::string expected;  // the path, or the error text
  };
  const Case cases[] = {
      {{}, "/run/containerd/containerd.sock"},
      {{"--containerd", "/tmp/c.sock"}, "/tmp/c.sock"},
      {{"--containerd", "unix:///tmp/c.sock"}, "unix:///tmp/c.sock"},
      {{"--containerd"}, "--containerd requires a value"},
      {{"--containerd=/tmp/c.sock"}, "unknown argument: --containerd=/tmp/c.sock"},
      {{"--containerd", "/a", "/b"}, "unknown argument: --containerd"},
      {{"/tmp/c.sock", "--containerd"}, "unknown argument: /tmp/c.sock"},
  };
  for (const auto& c : cases) {
    auto path = containerd_socket_path(c.args);
    EXPECT_EQ(path ? *path : path.error().to_string(), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(ListRequestTest, AsksForReadySandboxesWithTheStateSetExplicitly) {
  const auto request = ready_sandboxes_request();
  EXPECT_TRUE(request.filter().has_state());
  EXPECT_EQ(request.filter().state().state(), cri::SANDBOX_READY);
  EXPECT_EQ(request.filter().id(), "");
  EXPECT_TRUE(request.filter().label_selector().empty());
}

TEST(ListTableTest, KeepsThisRuntimesSandboxesSortedByIdBytes) {
  const std::string full(64, 'f');
  const std::string longer(70, 'e');
  const auto response = reply({
      sandbox("abcd", "isolated-sandbox", "default", "web-1"),
      sandbox("runc-pod", "runc", "default", "other"),
      sandbox(full, "confidential-sandbox", "default", "web-0"),
      sandbox("Zulu", "isolated-sandbox"),
      sandbox("abc", "confidential-sandbox", "kube-system", "dns"),
      sandbox(longer, "isolated-sandbox", "ns", "long"),
      sandbox("almost", "isolated-sandbox-x", "default", "near-miss"),
  });
  const std::string pad(56, ' ');
  EXPECT_EQ(sandbox_table(response), "SANDBOX ID" + pad + "POD\n" + "Zulu" + std::string(60, ' ') + "  \n" + "abc" +
                                         std::string(61, ' ') + "  kube-system/dns\n" + "abcd" + std::string(60, ' ') +
                                         "  default/web-1\n" + longer + "  ns/long\n" + full + "  default/web-0\n");
}

TEST(ListTableTest, SaysSoWhenNoSandboxIsThisRuntimes) {
  EXPECT_EQ(sandbox_table(reply({sandbox("a", "runc"), sandbox("b", "")})), "No active sandboxes.\n");
  EXPECT_EQ(sandbox_table(cri::ListPodSandboxResponse()), "No active sandboxes.\n");
}

class ListCommandTest : public ::testing::Test {
 protected:
  ~ListCommandTest() override {
    if (server_) server_->Shutdown();
  }

  void serve(cri_server::Script script) {
    service_ = std::make_unique<cri_server::RuntimeService>(std::move(script));
    server_ = cri_server::serve(socket_, *service_).value();
  }

  int list(std::vector<std::string> args) {
    return platform::testing::run(io_, list_command(args, Streams(-1, out_.fd(), err_.fd())));
  }

  boost::asio::io_context io_;
  platform::testing::HostTree tree_;
  const std::filesystem::path& dir_ = tree_.paths().root();
  std::filesystem::path socket_ = dir_ / "containerd.sock";
  std::unique_ptr<cri_server::RuntimeService> service_;
  std::unique_ptr<grpc::Server> server_;
  testing::MemoryFile out_{"stdout"};
  testing::MemoryFile err_{"stderr"};
};

TEST_F(ListCommandTest, PrintsTheReadySandboxesContainerdReports) {
  const std::string id_a = "0a" + std::string(62, '1');
  const std::string id_b = "0b" + std::string(62, '2');
  cri_server::Script script;
  script.response = reply({sandbox(id_b, "isolated-sandbox", "default", "web-1"),
                           sandbox(id_a, "confidential-sandbox", "default", "web-0")});
  serve(std::move(script));

  EXPECT_EQ(list({"--containerd", socket_.native()}), 0);
  EXPECT_EQ(out_.text(),
            "SANDBOX ID" + std::string(56, ' ') + "POD\n" + id_a + "  default/web-0\n" + id_b + "  default/web-1\n");
  EXPECT_EQ(err_.text(), "");
  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].filter().has_state());
  EXPECT_EQ(requests[0].filter().state().state(), cri::SANDBOX_READY);
}

TEST_F(ListCommandTest, ReportsEveryFailureOnOneLineAndExitsOne) {
  // A socket nobody listens on refuses connections.
  const auto refusing = dir_ / "refusing.sock";
  platform::fs::UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, refusing.c_str());
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // Exists, but does not fit a socket address.
  const auto too_long = dir_ / std::string(120, 'd');
  std::filesystem::create_directory(too_long);
  const auto missing = dir_ / "missing.sock";

  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"--containerd"}, "list: --containerd requires a value\n"},
      {{"-v"}, "list: unknown argument: -v\n"},
      {{"--containerd", missing.native()},
       "list: containerd socket not found: " + missing.native() + " (pass --containerd for a non-default socket)\n"},
      {{"--containerd", refusing.native()},
       "list: cannot connect to " + refusing.native() + " (try running as root): Connection refused (os error 111)\n"},
      {{"--containerd", too_long.native()},
       "list: cannot connect to " + too_long.native() + " (try running as root): File name too long (os error 36)\n"},
  };
  for (const auto& c : cases) {
    testing::MemoryFile out("stdout");
    testing::MemoryFile err("stderr");
    EXPECT_EQ(platform::testing::run(io_, list_command(c.args, Streams(-1, out.fd(), err.fd()))), 1);
    EXPECT_EQ(err.text(), c.expected);
    EXPECT_EQ(out.text(), "");
  }
}

TEST_F(ListCommandTest, ReportsAFailedCallWithItsStatus) {
  cri_server::Script script;
  script.failure = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no CRI for you");
  serve(std::move(script));

  EXPECT_EQ(list({"--containerd", socket_.native()}), 1);
  EXPECT_EQ(err_.text(), "list: rpc status: code: PERMISSION_DENIED message: \"no CRI for you\"\n");
  EXPECT_EQ(out_.text(), "");
}

}  // namespace
}  // namespace kelvo::shim::entry
