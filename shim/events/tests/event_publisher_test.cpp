#include "shim/events/event_publisher.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "containerd/services/ttrpc/events/v1/events.pb.h"
#include "platform/testing/run.hpp"
#include "platform/ttrpc/server.hpp"

namespace kelvo::shim::events {
namespace {

namespace ttrpc = platform::ttrpc;
using containerd::services::events::ttrpc::v1::ForwardRequest;

// containerd's events service on `path`, keeping the topics it is sent.
class EventsService {
 public:
  EventsService(boost::asio::io_context& io, const std::string& path) : server_(io.get_executor()) {
    ttrpc::Service service("containerd.services.events.ttrpc.v1.Events");
    service.unary("Forward", [topics = topics_](const ttrpc::RequestContext&,
                                                std::string request) -> platform::Awaitable<ttrpc::HandlerResult<std::string>> {
      ForwardRequest forwarded;
      forwarded.ParseFromString(request);
      topics->push_back(forwarded.envelope().topic());
      co_return std::string();
    });
    server_.register_service(std::move(service));
    server_.start(ttrpc::Acceptor(io.get_executor(), boost::asio::local::stream_protocol::endpoint(path)));
  }

  platform::Awaitable<void> stop() { co_await server_.shutdown(std::chrono::seconds(0)); }
  const std::vector<std::string>& topics() const { return *topics_; }

 private:
  std::shared_ptr<std::vector<std::string>> topics_ = std::make_shared<std::vector<std::string>>();
  ttrpc::Server server_;
};

class EventPublisherTest : public ::testing::Test {
 protected:
  ~EventPublisherTest() override { std::filesystem::remove_all(dir_); }

  ttrpc::TtrpcResult<void> publish(EventPublisher& publisher, std::string topic) {
    return platform::testing::run(
        io_, publisher.publish("k8s.io", std::move(topic), google::protobuf::Any(), std::chrono::seconds(5)));
  }

  std::filesystem::path dir_ = [] {
    auto dir = std::filesystem::path("/tmp") / ("kevents-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }();
  std::string path_ = (dir_ / "containerd.sock.ttrpc").string();
  boost::asio::io_context io_;
};

// containerd restarted: its events socket is a new one at the same path.
TEST_F(EventPublisherTest, AnEventAfterContainerdRestartedReachesTheNewContainerd) {
  auto first = std::make_unique<EventsService>(io_, path_);
  auto publisher = platform::testing::run(io_, EventPublisher::connect(io_.get_executor(), path_));
  ASSERT_TRUE(publisher) << publisher.error().to_string();
  ASSERT_TRUE(publish(*publisher, "/tasks/start"));
  EXPECT_EQ(first->topics(), std::vector<std::string>({"/tasks/start"}));

  platform::testing::run(io_, first->stop());
  first.reset();
  std::filesystem::remove(path_);
  EventsService second(io_, path_);

  const auto exit = publish(*publisher, "/tasks/exit");
  EXPECT_TRUE(exit) << exit.error().to_string();
  const auto deleted = publish(*publisher, "/tasks/delete");
  EXPECT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(second.topics(), std::vector<std::string>({"/tasks/exit", "/tasks/delete"}));
}

TEST_F(EventPublisherTest, AContainerdThatIsGoneFailsTheEvent) {
  auto only = std::make_unique<EventsService>(io_, path_);
  auto publisher = platform::testing::run(io_, EventPublisher::connect(io_.get_executor(), path_));
  ASSERT_TRUE(publisher) << publisher.error().to_string();
  platform::testing::run(io_, only->stop());
  only.reset();
  std::filesystem::remove(path_);

  EXPECT_FALSE(publish(*publisher, "/tasks/exit"));
}

}  // namespace
}  // namespace kelvo::shim::events
