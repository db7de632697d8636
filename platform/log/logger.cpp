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
  // Lets most disabled records return without taking the lock.
  std::atomic<LevelFilter> max_level{LevelFilter::Info};
};

Global& global() {
  static Global instance;
  return instance;
}

}  // namespace

void set_filter(Filter filter) {
  auto& g = global();
  std::unique_lock lock(g.mutex);
  g.max_level.store(filter.max_level(), std::memory_order_relaxed);
  g.filter = std::move(filter);
}

void set_sinks(std::vector<std::shared_ptr<Sink>> sinks) {
  auto& g = global();
  std::unique_lock lock(g.mutex);
  g.sinks = std::move(sinks);
}

bool log_enabled(Level level, std::string_view target) {
  auto& g = global();
  if (!admits(g.max_level.load(std::memory_order_relaxed), level)) return false;
  std::shared_lock lock(g.mutex);
  return g.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  write(level, target, message, {}, Span());
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
           const Span& span) {
  const Record record{level, target, message, std::chrono::system_clock::now(), fields, span ? &span : nullptr};
  auto& g = global();
  std::shared_lock lock(g.mutex);
  for (const auto& sink : g.sinks) sink->write(record);
}

}  // namespace kelvo::platform::log
