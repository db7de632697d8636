#include "platform/log/stderr_sink.hpp"

#include <unistd.h>

#include <fmt/chrono.h>

#include "platform/log/stderr_line.hpp"

namespace kelvo::platform::log {

void StderrSink::write(const Record& record) {
  const auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(record.time);
  write_line(STDERR_FILENO, fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {} {}: {}\n", ms, level_name(record.level),
                                        record.target, record.message));
}

LevelLineSink::LevelLineSink(int fd) : fd_(fd) {}

void LevelLineSink::write(const Record& record) {
  write_line(fd_, fmt::format("[{}] {}\n", level_name(record.level), record.message));
}

}  // namespace kelvo::platform::log
