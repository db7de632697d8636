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

inline constexpr std::size_t kAdditionalDataLen = 32;

// Test seam: while the calling thread has an override, RAND_bytes and
// RAND_bytes_with_additional_data let it fill each request instead of the
// generator (additional is null for RAND_bytes). Only test support sets one;
// production callers pay a single untaken branch.
using BytesOverride = void (*)(std::uint8_t* out, std::size_t len, const std::uint8_t* additional);
extern constinit thread_local BytesOverride thread_bytes_override;

}  // namespace qiz::lc::rand
