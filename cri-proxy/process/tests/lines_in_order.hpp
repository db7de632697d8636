#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::cri_proxy::process::testing {

// Whether `output` holds every one of `lines` as a whole line, in this order
// (other lines may come between them).
inline ::testing::AssertionResult lines_in_order(const std::string& output, const std::vector<std::string>& lines) {
  std::size_t from = 0;
  for (const auto& line : lines) {
    std::size_t at = output.find(line + "\n", from);
    while (at != std::string::npos && at != 0 && output[at - 1] != '\n') at = output.find(line + "\n", at + 1);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "missing or out of order: " << line << "\n" << output;
    from = at + line.size() + 1;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kelvo::cri_proxy::process::testing
