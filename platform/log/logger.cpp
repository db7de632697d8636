#include "platform/log/logger.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace kelvo::platform::log {

namespace {

struct Global {
  std::shared_mutex mutex;
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
  // Most verbose level any target admits, 0 when none: lets most disabled
  // records return without taking the lock.
  std::atomic<int> max_level{static_cast<int>(Level::Info)};
};

Global& global() {
  static Global instance;
  return instance;
}

}  // namespace

void set_filter(Filter filter) {
  auto& g = global();
  std::unique_lock lock(g.mutex);
  const auto max = filter.max_level();
  g.filter = std::move(filter);
  g.max_level.store(max ? static_cast<int>(*max) : 0, std::memory_order_relaxed);
}

void set_sinks(std::vector<std::shared_ptr<Sink>> sinks) {
  auto& g = global();
  std::unique_lock lock(g.mutex);
  g.sinks = std::move(sinks);
}

bool log_enabled(Level level, std::string_view target) {
  auto& g = global();
  if (static_cast<int>(level) > g.max_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(g.mutex);
  return g.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const Record record{level, target, message, std::chrono::system_clock::now()};
  auto& g = global();
  std::shared_lock lock(g.mutex);
  for (const auto& sink : g.sinks) sink->write(record);
}

}  // namespace kelvo::platform::log
