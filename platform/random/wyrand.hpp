#pragma once

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

// wyrand: a fast, non-cryptographic 64-bit generator with one word of state,
// for jitter, expiry spreading and invocation ids. Never for secrets.
namespace kelvo::platform::random {

namespace detail {
// Plain __int128 fails -Wpedantic; the extension keyword marks it as intended.
__extension__ using Uint128 = unsigned __int128;
}  // namespace detail

// A value in [0, n) from a source of uniform 64-bit words, without modulo
// bias: the high half of x * n, drawn again while the low half falls in the
// 2^64 mod n values that would make some results more likely. n is positive.
template <class NextWord>
std::uint64_t uniform_below(NextWord&& next, std::uint64_t n) {
  if (n == 0) return 0;
  const std::uint64_t biased_below = (0 - n) % n;  // 2^64 mod n
  for (;;) {
    const detail::Uint128 product = static_cast<detail::Uint128>(next()) * n;
    if (static_cast<std::uint64_t>(product) >= biased_below) {
      return static_cast<std::uint64_t>(product >> 64);
    }
  }
}

class Wyrand {
 public:
  explicit constexpr Wyrand(std::uint64_t seed) noexcept : state_(seed) {}

  constexpr std::uint64_t next() noexcept {
    state_ += 0x2d358dccaa6c78a5;
    const detail::Uint128 product =
        static_cast<detail::Uint128>(state_) * (state_ ^ 0x8bb84b93962eacc9);
    return static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
  }

  std::uint64_t below(std::uint64_t n) noexcept {
    return uniform_below([this] { return next(); }, n);
  }

  // [0, 1) from the top 53 bits, every value a multiple of 2^-53.
  double unit() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

namespace detail {
inline std::uint64_t fresh_seed() noexcept {
  std::uint64_t seed = 0;
  for (;;) {
    if (getrandom(&seed, sizeof seed, 0) == sizeof seed) return seed;
    if (errno != EINTR) break;
  }
  // Without getrandom (a kernel too old or a seccomp filter), the time and
  // this thread's stack address still keep threads apart; nothing here needs
  // to be unpredictable.
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(ticks) ^ reinterpret_cast<std::uintptr_t>(&seed);
}
}  // namespace detail

// This thread's generator, seeded from the kernel on first use.
inline Wyrand& thread_wyrand() noexcept {
  thread_local Wyrand generator{detail::fresh_seed()};
  return generator;
}

}  // namespace kelvo::platform::random
