#include "shim/service/task/tests/service_fixture.hpp"

#include <boost/asio/local/connect_pair.hpp>

#include "platform/ttrpc/socket.hpp"

namespace kelvo::shim::service::testing {

ServiceFixture::~ServiceFixture() {
  server_.reset();
  stop();
}

void ServiceFixture::build_service() {
  service_ = std::make_shared<Service>(service_dependencies());
  service_->host_paths = host_.paths();
  service_->apply_cpu_cap = [this] { ++cpu_caps_; };
}

protocol::TaskClient ServiceFixture::shim_client() {
  if (!server_) {
    server_.emplace(io_.get_executor(), platform::ttrpc::ServerOptions{});
    server_->register_service(protocol::create_task_service(service_));
  }
  platform::ttrpc::Socket served(io_), calling(io_);
  boost::asio::local::connect_pair(served, calling);
  server_->serve_connection(std::move(served));
  return protocol::TaskClient(platform::ttrpc::Client(std::move(calling)));
}

}  // namespace kelvo::shim::service::testing
