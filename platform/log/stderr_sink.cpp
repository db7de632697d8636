#include "platform/log/stderr_sink.hpp"

#include <unistd.h>

#include <fmt/chrono.h>

namespace kelvo::platform::log {

void StderrSink::write(const Record& record) {
  const auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(record.time);
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {} {}: {}\n", ms, level_name(record.level), record.target,
                                 record.message);
  // One write per record, so lines from several threads do not interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kelvo::platform::log
