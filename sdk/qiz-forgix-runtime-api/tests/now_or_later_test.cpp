#include "sdk/qiz-forgix-runtime-api/now_or_later.hpp"

#include <gtest/gtest.h>

namespace qiz::forgix::runtime_api {
namespace {

// Counts the moves a value makes on its way through.
struct Counted {
  explicit Counted(int* moves) : moves(moves) {}
  Counted(Counted&& other) noexcept : moves(other.moves) { ++*moves; }
  Counted& operator=(Counted&& other) noexcept {
    moves = other.moves;
    ++*moves;
    return *this;
  }

  int* moves;
};

// Ready results carry endpoints and identities on every call: a value moves
// once into place and once out.
TEST(ForgixNowOrLater, ReadyValueMovesOnceInAndOnceOut) {
  int moves = 0;
  auto result = NowOrLater<Counted>::ready(Counted(&moves));
  EXPECT_TRUE(result.is_ready());
  EXPECT_EQ(moves, 1);
  const Counted taken = std::move(result).take_ready();
  EXPECT_EQ(moves, 2);
  EXPECT_EQ(taken.moves, &moves);
}

}  // namespace
}  // namespace qiz::forgix::runtime_api
