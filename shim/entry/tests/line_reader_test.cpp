#include "shim/entry/line_reader.hpp"

#include <gtest/gtest.h>

#include "shim/entry/tests/memory_file.hpp"

namespace kelvo::shim::entry {
namespace {

std::vector<std::string> all_lines(std::string_view input) {
  const testing::MemoryFile file("stdin", input);
  LineReader reader(file.fd());
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.next();
    EXPECT_TRUE(line.has_value());
    if (!line || !*line) return lines;
    lines.push_back(std::move(**line));
  }
}

TEST(LineReaderTest, SplitsAtNewlinesAcrossBufferRefills) {
  const std::string long_line(20000, 'x');
  EXPECT_EQ(all_lines(""), std::vector<std::string>{});
  EXPECT_EQ(all_lines("\n\nls /\n"), (std::vector<std::string>{"", "", "ls /"}));
  EXPECT_EQ(all_lines("help\nexit"), (std::vector<std::string>{"help", "exit"}));
  EXPECT_EQ(all_lines("a\r\n" + long_line + "\nb\n"), (std::vector<std::string>{"a\r", long_line, "b"}));
}

TEST(LineReaderTest, ReportsAnUnreadableDescriptor) {
  LineReader reader(-1);
  auto line = reader.next();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().os_errno(), EBADF);
}

}  // namespace
}  // namespace kelvo::shim::entry
