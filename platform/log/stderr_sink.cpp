#include "platform/log/stderr_sink.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/log/record_text.hpp"
#include "platform/log/stderr_line.hpp"
#include "shared-types/utc_time.hpp"

namespace kelvo::platform::log {

void StderrSink::write(const Record& record) {
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(record.time - floor<seconds>(record.time)).count();
  write_line(STDERR_FILENO, fmt::format("{}.{:03}Z {} {}{}: {}{}\n", shared_types::utc_seconds_text(record.time), millis,
                                        level_name(record.level), span_chain_text(record.span), record.target,
                                        record.message, fields_text(record.fields)));
}

LevelLineSink::LevelLineSink(int fd) : fd_(fd) {}

void LevelLineSink::write(const Record& record) {
  write_line(fd_, fmt::format("[{}] {}\n", level_name(record.level), record.message));
}

}  // namespace kelvo::platform::log
