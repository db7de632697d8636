#pragma once

#include "platform/log/logger.hpp"

namespace kelvo::platform::log {

// Plain text to standard error, one line per record:
// "2026-01-02T03:04:05.678Z INFO target: message".
class StderrSink final : public Sink {
 public:
  // Sink
  void write(const Record& record) override;
};

}  // namespace kelvo::platform::log
