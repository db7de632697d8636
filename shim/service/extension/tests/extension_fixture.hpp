// The shim's extension service over the shim fixture's shim object, writing
// into the guest through a task service as the entry wires them.
#pragma once

#include <memory>

#include "shim/service/extension/extension_service.hpp"
#include "shim/service/task/guest_entry_sink.hpp"
#include "shim/service/task/service.hpp"
#include "shim/service/tests/shim_fixture.hpp"

namespace kelvo::shim::service::testing {

using namespace service::extension;  // the extension service's names, as its fixture names them

class ExtensionFixture : public ShimFixture {
 protected:
  ExtensionFixture() { build_service(); }
  ~ExtensionFixture() override { stop(); }

  void build_service() override {
    tasks_ = std::make_shared<task::Service>(service_dependencies());
    extension_ =
        std::make_shared<ExtensionService>(service_dependencies(), std::make_shared<task::GuestEntrySink>(tasks_));
  }
  void release_service() override {
    extension_.reset();
    tasks_.reset();
  }

  std::shared_ptr<task::Service> tasks_;
  std::shared_ptr<ExtensionService> extension_;
};

}  // namespace kelvo::shim::service::testing
