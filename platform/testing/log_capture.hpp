#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/logger.hpp"

namespace kelvo::platform::testing {

// Captures every record admitted by `filter` while it lives; restores the
// default logger (info, no sinks) afterwards.
class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<log::Field> fields;
    // The innermost span the record was written in, or none.
    log::Span span;

    // The names of the spans the record was written in, outermost first.
    std::vector<std::string> span_names() const;
  };

  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();

  std::vector<Line> lines() const;
  bool contains(std::string_view text) const;

 private:
  class CaptureSink;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace kelvo::platform::testing
