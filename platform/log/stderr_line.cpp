#include "platform/log/stderr_line.hpp"

#include <unistd.h>

namespace kelvo::platform::log {

void write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kelvo::platform::log
