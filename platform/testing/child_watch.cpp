/*
 * Waits on a descriptor against a steady-clock deadline, and cuts a log down to its end for error
 * messages.
 */
#include "platform/testing/child_watch.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace kelvo::platform::testing {

bool wait_readable(int fd, std::chrono::steady_clock::duration limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Rounding up turns 0.4 ms left into 1 ms; rounding down would give 0 and time out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A negative timeout would make poll wait forever, hence the floor of 0.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

std::string log_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  std::string text = std::move(all).str();
  if (text.size() > max_bytes) {
    text.erase(0, text.size() - max_bytes);
    // The cut may land inside a line, so the leading fragment goes too.
    if (const auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  }
  return text;
}

}  // namespace kelvo::platform::testing
