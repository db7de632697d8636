#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/qiz-forgix-types/duration.hpp"

namespace qiz::forgix::runtime_api {

// The back-off a long-polling operation waits out when the retry strategy
// refused a retry for lack of quota. Copies share one cell: the strategy sets
// it, the attempt loop takes it.
class LongPollingBackoff {
 public:
  LongPollingBackoff() : cell_(std::make_shared<Cell>()) {}

  void set(types::Duration duration) const {
    std::lock_guard lock(cell_->mutex);
    cell_->duration = duration;
  }
  // The held duration, leaving none.
  std::optional<types::Duration> take() const {
    std::lock_guard lock(cell_->mutex);
    return std::exchange(cell_->duration, std::nullopt);
  }

  friend std::string debug_text(const LongPollingBackoff&) { return "LongPollingBackoff"; }

 private:
  struct Cell {
    std::mutex mutex;
    std::optional<types::Duration> duration;
  };
  std::shared_ptr<Cell> cell_;
};

}  // namespace qiz::forgix::runtime_api
