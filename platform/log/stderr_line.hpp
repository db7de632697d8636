#pragma once

#include <string_view>

namespace kelvo::platform::log {

// Writes `line` to `fd` in as few writes as the descriptor takes, so that
// lines from several threads do not interleave; gives up silently on a
// failed write (a log line has nowhere else to go).
void write_line(int fd, std::string_view line);

}  // namespace kelvo::platform::log
