// The running-shim fixture with what the services share over the shim
// object; the fixtures of the services build their service over it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shim/sandbox/tests/running_shim_fixture.hpp"
#include "shim/service/sandbox_images.hpp"
#include "shim/service/service_dependencies.hpp"

namespace kelvo::shim::service::testing {

// An image loader that refuses every load with kImageLoadRefused.
std::shared_ptr<host_image::ImageLoader> refusing_image_loader();
inline constexpr std::string_view kImageLoadRefused = "image loading is refused in this test";

class ShimFixture : public sandbox::testing::RunningShimFixture {
 protected:
  ~ShimFixture() override { stop(); }

  // Shared by the services, as the entry shares it.
  std::shared_ptr<SandboxImages> images_ = std::make_shared<SandboxImages>(refusing_image_loader());

  // What the service under test is built over: shim_, images_, pool_ and clock_.
  ServiceDependencies service_dependencies() { return ServiceDependencies{shim_, images_, &pool_, &clock_}; }
  // The service under test over shim_ and images_, and its release before
  // they are built anew; a derived fixture's constructor builds its own.
  virtual void build_service() {}
  virtual void release_service() {}

 private:
  void release_dependents() final { release_service(); }
  void build_dependents() final {
    images_ = std::make_shared<SandboxImages>(refusing_image_loader());
    build_service();
  }
};

// The encoded event of an events stand-in record.
std::string event_bytes(const nlohmann::json& record);

// What a handler answers without a running sandbox or once the guest is gone.
inline const platform::ttrpc::Status kNotRunning(platform::ttrpc::Code::Unknown,
                                                 R"(Others("Other: sandbox not running"))");
inline const platform::ttrpc::Status kStopped(platform::ttrpc::Code::Unknown, R"(Others("Other: sandbox stopped"))");
inline const platform::ttrpc::Status kUnreachable(platform::ttrpc::Code::Unknown,
                                                  "Others(\"" + std::string(sandbox::kAgentUnreachable) + "\")");

// A request context with the caller's timeout.
platform::ttrpc::RequestContext request_context(std::chrono::nanoseconds timeout = {});

}  // namespace kelvo::shim::service::testing
