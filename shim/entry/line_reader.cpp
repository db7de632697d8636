#include "shim/entry/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvo::shim::entry {

platform::Result<std::optional<std::string>> LineReader::next() {
  std::string line;
  for (;;) {
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
    const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    const auto newline = std::find(first, last, '\n');
    line.append(first, newline);
    if (newline != last) {
      begin_ = static_cast<std::size_t>(newline - buffer_.begin()) + 1;
      return line;
    }
    begin_ = end_ = 0;
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::Error::os(errno));
    if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
    end_ = static_cast<std::size_t>(n);
  }
}

}  // namespace kelvo::shim::entry
