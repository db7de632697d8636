#include <algorithm>
#include <latch>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/thread.h>

namespace {

// Slots the library does not use; the destructor table is process-wide and
// entries are never cleared, so each test owns its slots.
constexpr auto kSlotSetGet = static_cast<thread_local_data_t>(1);
constexpr auto kSlotReplaced = static_cast<thread_local_data_t>(2);
constexpr auto kSlotUnset = static_cast<thread_local_data_t>(3);
constexpr auto kSlotOther = static_cast<thread_local_data_t>(4);

std::mutex calls_lock;
std::vector<std::pair<char, void*>> calls;  // which destructor, with what

template <char Name>
void destructor(void* value) {
  std::lock_guard guard(calls_lock);
  calls.emplace_back(Name, value);
}

std::vector<std::pair<char, void*>> take_calls() {
  std::lock_guard guard(calls_lock);
  return std::exchange(calls, {});
}

template <typename F>
void in_thread(F f) {
  std::thread(f).join();
}

TEST(QizLcThreadLocal, EmptyInAThreadThatNeverStored) {
  in_thread([] { EXPECT_EQ(CRYPTO_get_thread_local(kSlotSetGet), nullptr); });
}

TEST(QizLcThreadLocal, StoredValueIsPerThreadAndDestroyedAtExit) {
  int mine = 0;
  int theirs = 0;
  in_thread([&] {
    ASSERT_EQ(CRYPTO_set_thread_local(kSlotSetGet, &mine, destructor<'a'>), 1);
    EXPECT_EQ(CRYPTO_get_thread_local(kSlotSetGet), &mine);
    in_thread([&] {
      EXPECT_EQ(CRYPTO_get_thread_local(kSlotSetGet), nullptr);
      ASSERT_EQ(CRYPTO_set_thread_local(kSlotSetGet, &theirs, destructor<'a'>), 1);
    });
    EXPECT_EQ(CRYPTO_get_thread_local(kSlotSetGet), &mine);
  });
  const auto seen = take_calls();
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<char, void*>('a', &theirs)), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<char, void*>('a', &mine)), seen.end());
}

TEST(QizLcThreadLocal, LastRegisteredDestructorServesEveryThreadsValue) {
  int first = 0;
  int second = 0;
  std::thread earlier([&] {
    ASSERT_EQ(CRYPTO_set_thread_local(kSlotReplaced, &first, destructor<'b'>), 1);
  });
  earlier.join();
  take_calls();
  // A value stored under the first destructor outlives its replacement.
  int survivor = 0;
  std::latch stored(1);
  std::latch replaced(1);
  std::thread holder([&] {
    EXPECT_EQ(CRYPTO_set_thread_local(kSlotReplaced, &survivor, destructor<'b'>), 1);
    stored.count_down();
    replaced.wait();
  });
  stored.wait();
  in_thread([&] { ASSERT_EQ(CRYPTO_set_thread_local(kSlotReplaced, &second, destructor<'c'>), 1); });
  replaced.count_down();
  holder.join();
  // Other slots' destructors run too, with null; only this slot's matter here.
  auto seen = take_calls();
  std::erase_if(seen, [](const auto& call) { return call.first != 'b' && call.first != 'c'; });
  std::sort(seen.begin(), seen.end());
  std::vector<std::pair<char, void*>> expected = {{'c', &second}, {'c', &survivor}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

TEST(QizLcThreadLocal, RegisteredDestructorsRunWithNullForSlotsNeverSet) {
  int value = 0;
  in_thread([&] { ASSERT_EQ(CRYPTO_set_thread_local(kSlotUnset, &value, destructor<'d'>), 1); });
  take_calls();
  in_thread([&] { ASSERT_EQ(CRYPTO_set_thread_local(kSlotOther, &value, destructor<'e'>), 1); });
  const auto seen = take_calls();
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<char, void*>('d', nullptr)), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<char, void*>('e', &value)), seen.end());
}

TEST(QizLcThreadLocal, RefusedStoreDestroysTheValueAtOnce) {
  int value = 0;
  const auto out_of_range = static_cast<thread_local_data_t>(NUM_OPENSSL_THREAD_LOCALS);
  EXPECT_EQ(CRYPTO_set_thread_local(out_of_range, &value, destructor<'f'>), 0);
  EXPECT_EQ(take_calls(), (std::vector<std::pair<char, void*>>{{'f', &value}}));
  EXPECT_EQ(CRYPTO_get_thread_local(out_of_range), nullptr);
}

}  // namespace
