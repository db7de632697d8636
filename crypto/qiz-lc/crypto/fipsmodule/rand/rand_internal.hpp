// The generator behind RAND_bytes, with what its tests observe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qiz::lc::rand {

inline constexpr std::size_t kMaxRequestPiece = 65536;
inline constexpr std::uint64_t kReseedInterval = 4096;  // generate calls

// Fills len bytes from the calling thread's generator. user_additional (32
// bytes) is mixed into the first generate call when given.
void rand_bytes_private(std::uint8_t* out, std::size_t len, const std::uint8_t* user_additional);

struct ThreadCounters {
  std::uint64_t calls_since_seed;
  std::uint64_t reseeds;
};

// The calling thread's counters; empty before its first request.
std::optional<ThreadCounters> thread_counters();

}  // namespace qiz::lc::rand
