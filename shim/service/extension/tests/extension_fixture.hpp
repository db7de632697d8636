// The shim's extension service over the shim fixture's shim object.
#pragma once

#include <memory>

#include "shim/service/extension/extension_service.hpp"
#include "shim/service/tests/shim_fixture.hpp"

namespace kelvo::shim::service::testing {

using namespace service::extension;  // the extension service's names, as its fixture names them

class ExtensionFixture : public ShimFixture {
 protected:
  ExtensionFixture() { build_service(); }
  ~ExtensionFixture() override { stop(); }

  void build_service() override {
    extension_ = std::make_shared<ExtensionService>(service_dependencies());
    extension_->host_paths = host_.paths();
  }
  void release_service() override { extension_.reset(); }

  std::shared_ptr<ExtensionService> extension_;
};

}  // namespace kelvo::shim::service::testing
