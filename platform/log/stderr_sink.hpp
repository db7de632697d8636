#pragma once

#include <unistd.h>

#include "platform/log/logger.hpp"

namespace kelvo::platform::log {

// Plain text to standard error, one line per record:
// "2026-01-02T03:04:05.678Z INFO target: message"; a record written in spans
// or with fields adds them: "... INFO call{id=7}:attempt: target: message a=1".
class StderrSink final : public Sink {
 public:
  // Sink
  void write(const Record& record) override;
};

// The level and the message alone, one line per record: "[INFO] message".
// Written to `fd`, standard error unless a test passes its own.
class LevelLineSink final : public Sink {
 public:
  explicit LevelLineSink(int fd = STDERR_FILENO);

  // Sink
  void write(const Record& record) override;

 private:
  int fd_;
};

}  // namespace kelvo::platform::log
