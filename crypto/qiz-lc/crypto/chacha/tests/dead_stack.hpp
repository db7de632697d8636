// Looks for copies of secret words that a call left in dead stack frames:
// scrub the stack below the test's frame, make the call, capture the words
// it left below the test's stack pointer, and count the secret's words
// among them.
#pragma once

#if defined(__aarch64__)

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <set>
#include <vector>

#include "crypto/testing/hex.hpp"

namespace kelvo::crypto::testing {

// 8 KiB below the caller: the frames of the calls under test and far more.
inline constexpr std::size_t kDeadStackWords = 2048;

// Writes zeros over the stack below the caller's frame, so that what earlier
// calls left there does not count.
[[gnu::noinline]] inline void scrub_stack_below() {
  std::uint32_t area[kDeadStackWords];
  std::fill(std::begin(area), std::end(area), 0u);
  // The zeros count as read, so they are written.
  asm volatile("" : : "r"(area) : "memory");
}

class DeadStack {
 public:
  DeadStack() : words_(kDeadStackWords), at_(words_.data()) {}

  // Inlined and call-free, so no frame of its own covers the words it reads.
  [[gnu::always_inline]] void capture() {
    const volatile std::uint32_t* sp;
    asm volatile("mov %0, sp" : "=r"(sp));
    for (std::size_t i = 0; i < kDeadStackWords; ++i) at_[i] = sp[-1 - static_cast<std::ptrdiff_t>(i)];
  }

  // How many captured words equal one of the secret's non-zero 32-bit words
  // (zero words cannot be told from the scrub).
  std::size_t count_of(const Bytes& secret) const {
    std::set<std::uint32_t> wanted;
    for (std::size_t i = 0; i + 4 <= secret.size(); i += 4) {
      const std::uint32_t word =
          secret[i] | secret[i + 1] << 8 | secret[i + 2] << 16 | static_cast<std::uint32_t>(secret[i + 3]) << 24;
      if (word != 0) wanted.insert(word);
    }
    std::size_t found = 0;
    for (std::uint32_t word : words_) found += wanted.count(word);
    return found;
  }

 private:
  std::vector<std::uint32_t> words_;
  std::uint32_t* at_;
};

}  // namespace kelvo::crypto::testing

#endif  // __aarch64__
