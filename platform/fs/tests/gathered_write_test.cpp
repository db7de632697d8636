#include "platform/fs/gathered_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/unique_fd.hpp"

namespace kelvo::platform::fs {
namespace {

// Everything the non-blocking `reader` holds now.
std::string drain(int reader) {
  std::string all;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(reader, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
  return all;
}

// More pieces than one write takes, empty ones among them, and a full pipe
// that stops the write inside a piece: what arrives is the pieces in order.
TEST(GatheredWrite, PiecesArriveWholeAndInOrderAcrossWritesAndAFullPipe) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  const auto capacity = static_cast<std::size_t>(::fcntl(writer.get(), F_GETPIPE_SZ));

  std::vector<std::string> owned;
  for (int i = 0; i < 100; ++i) owned.push_back(i % 10 == 0 ? std::string() : std::to_string(i) + ",");
  const std::size_t small = owned.size();
  owned.push_back(std::string(capacity, 'x'));
  owned.push_back("tail");
  std::vector<std::string_view> pieces(owned.begin(), owned.end());
  std::string expected;
  for (const auto& piece : owned) expected += piece;
  std::size_t before_large = 0;
  for (std::size_t i = 0; i < small; ++i) before_large += owned[i].size();

  std::size_t written = 0;
  auto first = write_gathered_available(writer.get(), pieces, written);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_GT(written, before_large);
  EXPECT_LT(written, before_large + capacity);

  std::string arrived = drain(reader.get());
  EXPECT_EQ(arrived.size(), written);
  auto rest = write_gathered_available(writer.get(), pieces, written);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(*rest);
  EXPECT_EQ(written, expected.size());
  arrived += drain(reader.get());
  EXPECT_EQ(arrived, expected);

  // Without the reader the write fails with EPIPE instead of ending the process.
  reader.reset();
  written = 0;
  auto gone = write_gathered_available(writer.get(), pieces, written);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace kelvo::platform::fs
