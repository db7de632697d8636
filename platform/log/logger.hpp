#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/filter.hpp"
#include "platform/log/level.hpp"
#include "platform/log/span.hpp"

// The process's one logger: records carry a level, a target (the module path
// that wrote them), a message and, optionally, named fields and the span they
// were written in; they pass the global filter and go to every sink.
namespace kelvo::platform::log {

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
  std::span<const Field> fields = {};
  // The innermost span the record was written in; null outside any.
  const Span* span = nullptr;
};

// Where records go. Called from any thread; a sink serialises its own output.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

void set_filter(Filter filter);
void set_sinks(std::vector<std::shared_ptr<Sink>> sinks);

// Whether a record of `level` from `target` would be written; use it to skip
// expensive formatting.
bool log_enabled(Level level, std::string_view target);

// Writes a record that is known to pass the filter (see log_enabled).
void write(Level level, std::string_view target, std::string_view message);

// The same with named fields, inside `span` (which may be none).
void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
           const Span& span);

template <class... Args>
void log_in(const Span& span, Level level, std::string_view target, std::vector<Field> fields,
            fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...), fields, span);
}

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace kelvo::platform::log
