#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cri/runtime/v1/api.pb.h"
#include "annotations/isolation.hpp"
#include "shim/throttle/throttle_limiters.hpp"

namespace kelvo::shim::sandbox {

// What CreateSandbox leaves for StartSandbox: every check that can reject the
// pod has passed, nothing has been started.
struct CreatedSandbox {
  runtime::v1::PodSandboxConfig config;
  std::string policy;  // empty: the guest agent's permit-all default
  std::string netns_path;
  // Set by the Task service once it has applied the overlay disk throttle.
  std::shared_ptr<std::atomic<bool>> overlay_throttled = std::make_shared<std::atomic<bool>>(false);
  annotations::ThrottleValues throttles;
  std::optional<throttle::Limiter> log_limiter;  // none without a log bandwidth
  std::uint64_t image_count = 0;
  std::uint32_t mem_size_mib = 0;
  std::uint8_t vcpu_count = 0;
  std::uint64_t overlay_mib = 0;
  bool network_isolated = false;
  bool confidential = false;
};

}  // namespace kelvo::shim::sandbox
