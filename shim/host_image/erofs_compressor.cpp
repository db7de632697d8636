#include "shim/host_image/erofs_compressor.hpp"

#include "platform/log/logger.hpp"
#include "shim/host_image/log_target.hpp"

namespace kelvo::shim::host_image {

platform::Awaitable<std::string> ErofsCompressor::choose(Trial trial) {
  if (!fallback_) co_return preferred_;
  // Held across the trial: concurrent first builds wait for its answer rather than try again.
  auto chosen = co_await chosen_.lock();
  if (!*chosen) {
    auto tried = co_await trial(preferred_);
    if (!tried) {
      platform::log::warn(kHostImageLogTarget,
                          "mkfs.erofs cannot build with {}, building host images with {} instead: {}", preferred_,
                          *fallback_, tried.error().to_string());
    }
    *chosen = tried ? preferred_ : *fallback_;
  }
  co_return **chosen;
}

}  // namespace kelvo::shim::host_image
