#include "platform/async/recycled.hpp"

#include <array>
#include <functional>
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

// The address of an object made, dropped, and made again on an io thread.
using MakeTwice = std::function<std::pair<const void*, const void*>()>;

std::pair<const void*, const void*> on_io_thread(const MakeTwice& make_twice) {
  asio::io_context io;
  std::pair<const void*, const void*> addresses;
  asio::post(io, [&] { addresses = make_twice(); });
  io.run();
  return addresses;
}

TEST(Recycled, AnObjectDroppedOnAnIoThreadComesBackFromItsCacheAtTheNextMake) {
  const MakeTwice through_its_base = [] {
    std::unique_ptr<Base> made = std::make_unique<Large>();
    const void* first = made.get();
    made.reset();
    made = std::make_unique<Large>();
    return std::pair<const void*, const void*>(first, made.get());
  };
  const MakeTwice by_type = [] {
    using Value = std::array<char, 600>;
    Value* made = new_recycled<Value>();
    const void* first = made;
    delete_recycled(made);
    made = new_recycled<Value>();
    const void* second = made;
    delete_recycled(made);
    return std::pair<const void*, const void*>(first, second);
  };
  for (const auto& make_twice : {through_its_base, by_type}) {
    const auto [first, second] = on_io_thread(make_twice);
    EXPECT_EQ(first, second);
  }
}

}  // namespace
}  // namespace kelvo::platform::async
