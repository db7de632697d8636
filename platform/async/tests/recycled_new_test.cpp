#include "platform/async/recycled_new.hpp"

#include <array>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace kelvo::platform::async {
namespace {

struct Base : RecycledNew {
  virtual ~Base() = default;
};

// Larger than its base: deleted through a Base pointer it must go back with
// its own size, or the cache reads past the block (ASan) or hands it out too small.
struct Large final : Base {
  std::array<char, 600> bytes{};
};

TEST(RecycledNew, AnObjectDeletedThroughItsBaseComesBackFromTheIoThreadsCache) {
  asio::io_context io;
  const void* first = nullptr;
  const void* second = nullptr;
  asio::post(io, [&] {
    std::unique_ptr<Base> made = std::make_unique<Large>();
    first = made.get();
    made.reset();
    made = std::make_unique<Large>();
    second = made.get();
  });
  io.run();
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace kelvo::platform::async
