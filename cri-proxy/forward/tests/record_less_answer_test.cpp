// containerd answers a container start's lookups without the record it was
// asked for: the start's image work says which record was missing, rather
// than reading an empty one.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "containerd/services/containers/v1/containers.pb.h"
#include "cri-proxy/forward/container_lookup.hpp"
#include "cri-proxy/forward/content_restore.hpp"
#include "cri-proxy/forward/image_pre_ingest.hpp"
#include "fakes/cri_server/scripted_cri.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::cri_proxy::forward::testing {
namespace {

namespace container_records = ::containerd::services::containers::v1;

constexpr const char* kRecordLessContainerGet = "/containerd.services.containers.v1.Containers/Get";
constexpr const char* kRecordLessContainer = "c1";
const std::string kRecordLessPod(64, 'a');

// A stand-in containerd that answers every call with an empty reply unless scripted otherwise.
class RecordLessAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto socket = tree_.paths()("/containerd.sock");
    auto server = fakes::cri_server::serve_stand_in(socket, containerd_);
    ASSERT_TRUE(server) << server.error().to_string();
    server_ = std::move(*server);
    auto connected = platform::testing::run(io_, containerd::Connection::connect(pool_, socket.string()));
    ASSERT_TRUE(connected) << connected.error().to_string();
    // The pod's shim socket is a plain file: the pre-ingest gets no further than connecting to it.
    tree_.holds("/run/shim/s.sock", "not a socket");
    tree_.holds("/run/kelvo-sandbox/" + kRecordLessPod + "/address",
                "unix://" + tree_.paths()("/run/shim/s.sock").string());
    SandboxMap sandboxes(tree_.paths());
    ASSERT_TRUE(platform::testing::run(io_, sandboxes.register_sandbox(kRecordLessPod, std::nullopt)));
    peers_.emplace(std::move(*connected), std::move(sandboxes), std::make_shared<SignatureCache>(), nullptr);
  }

  void TearDown() override {
    peers_.reset();
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  // containerd's record of the container runs `image` in the pod; none when `image` is empty.
  void container_runs(const std::string& image) {
    fakes::cri_server::MethodScript script;
    if (!image.empty()) {
      container_records::GetContainerResponse reply;
      reply.mutable_container()->set_id(kRecordLessContainer);
      reply.mutable_container()->mutable_spec()->set_value(R"({"annotations": {"io.kubernetes.cri.image-name": ")" +
                                                           image + R"(", "io.kubernetes.cri.sandbox-id": ")" +
                                                           kRecordLessPod + R"("}})");
      script.reply = reply.SerializeAsString();
    }
    containerd_.script(kRecordLessContainerGet, script);
  }

  std::string error_of(platform::Awaitable<platform::Result<ContainerInfo>> work) {
    auto result = platform::testing::run(io_, std::move(work));
    return result ? "" : result.error().to_string();
  }
  std::string error_of(platform::Awaitable<platform::Result<void>> work) {
    auto result = platform::testing::run(io_, std::move(work));
    return result ? "" : result.error().to_string();
  }

  platform::testing::HostTree tree_;
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{1};
  fakes::cri_server::ScriptedCri containerd_;
  std::unique_ptr<::grpc::Server> server_;
  std::optional<ImageIngestPeers> peers_;
};

TEST_F(RecordLessAnswers, NameTheRecordThatWasMissing) {
  struct Case {
    const char* what;
    std::string image;  // the container's image; empty: containerd answers without the container
    std::function<std::string()> failure;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"container lookup", "", [&] { return error_of(lookup_container(peers_->containerd, kRecordLessContainer)); },
       "no container in response for c1"},
      {"restore of missing content", "app:1",
       [&] { return error_of(restore_missing_content(*peers_, kRecordLessContainer)); },
       "no image in response for app:1"},
      {"signatures of the pre-ingest", "app:1",
       [&] {
         platform::testing::LogCapture logs("warn");
         EXPECT_NE(error_of(pre_ingest_image(*peers_, kRecordLessContainer)), "") << "the shim cannot be reached";
         for (const auto& line : logs.lines()) {
           if (line.message.starts_with("start_container: signature fetch failed for ")) return line.message;
         }
         return std::string();
       },
       "start_container: signature fetch failed for app:1: no image in response for docker.io/library/app:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    container_runs(c.image);
    EXPECT_EQ(c.failure(), c.expected);
  }
}

}  // namespace
}  // namespace kelvo::cri_proxy::forward::testing
