// Buffering, bit counting and padding shared by the Merkle-Damgard hashes
// (MD4, MD5, SHA-1, the SHA-2 family, RIPEMD-160). Whole blocks go straight
// from the caller's buffer to the block function; only a partial block is
// copied. The bit count is kept in two halves, (high:low), of the width the
// hash's state uses, and wraps.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/endian.hpp"

namespace qiz::lc::md {

// Called with a pointer to `count` (>= 1) whole blocks.
template <typename F>
concept BlockFunction = std::invocable<F, const std::uint8_t*, std::size_t>;

template <std::unsigned_integral Count, std::size_t kBlockSize, BlockFunction F>
void update(Count& low, Count& high, std::uint8_t (&buffer)[kBlockSize], std::uint32_t& num, const void* data,
            std::size_t len, F process_blocks) {
  if (len == 0) {
    return;
  }
  const auto added = static_cast<Count>(len << 3);
  low += added;
  high += (low < added ? 1 : 0) + static_cast<Count>(std::uint64_t{len} >> (8 * sizeof(Count) - 3));

  const auto* in = static_cast<const std::uint8_t*>(data);
  if (num != 0) {
    const std::size_t room = kBlockSize - num;
    if (len < room) {
      std::memcpy(buffer + num, in, len);
      num += static_cast<std::uint32_t>(len);
      return;
    }
    std::memcpy(buffer + num, in, room);
    process_blocks(buffer, 1);
    num = 0;
    in += room;
    len -= room;
  }
  if (const std::size_t blocks = len / kBlockSize; blocks != 0) {
    process_blocks(in, blocks);
    in += blocks * kBlockSize;
    len -= blocks * kBlockSize;
  }
  if (len != 0) {
    std::memcpy(buffer, in, len);
    num = static_cast<std::uint32_t>(len);
  }
}

// Order of the bit count in the last block: the SHA functions store it
// big-endian (high half first), MD4, MD5 and RIPEMD-160 little-endian.
enum class LengthOrder { kBigEndian, kLittleEndian };

// Pads and processes the last block or two; the buffer is cleared and num
// reset. The caller then writes its output words.
template <LengthOrder kOrder, std::unsigned_integral Count, std::size_t kBlockSize, BlockFunction F>
void finish(Count low, Count high, std::uint8_t (&buffer)[kBlockSize], std::uint32_t& num, F process_blocks) {
  std::size_t n = num;
  constexpr std::size_t block_size = kBlockSize;
  QIZ_LC_ASSERT(n < block_size);
  buffer[n++] = 0x80;
  constexpr std::size_t kLengthAt = kBlockSize - 2 * sizeof(Count);
  if (n > kLengthAt) {
    std::memset(buffer + n, 0, kBlockSize - n);
    process_blocks(buffer, 1);
    n = 0;
  }
  std::memset(buffer + n, 0, kLengthAt - n);
  if constexpr (kOrder == LengthOrder::kBigEndian) {
    store_be(buffer + kLengthAt, high);
    store_be(buffer + kLengthAt + sizeof(Count), low);
  } else {
    store_le(buffer + kLengthAt, low);
    store_le(buffer + kLengthAt + sizeof(Count), high);
  }
  process_blocks(buffer, 1);
  num = 0;
  std::memset(buffer, 0, kBlockSize);
}

// Chaining values move in and out of a state (for precomputed HMAC keys) as
// big-endian words, with the bit count, on a block boundary only. Ctx is a
// state with the fields h, Nl and Nh.
template <typename Ctx>
bool import_state(Ctx& ctx, const std::uint8_t* h, std::uint64_t bits, std::size_t block_size) {
  if (bits % (8 * block_size) != 0) {
    return false;
  }
  ctx = Ctx{};
  for (auto& word : ctx.h) {
    word = load_be<std::remove_reference_t<decltype(word)>>(h);
    h += sizeof word;
  }
  using Count = decltype(ctx.Nl);
  ctx.Nl = static_cast<Count>(bits);
  ctx.Nh = sizeof(Count) < sizeof bits ? static_cast<Count>(bits >> 32) : 0;
  return true;
}

template <typename Ctx>
bool export_state(const Ctx& ctx, std::uint8_t* h, std::uint64_t* bits, std::size_t block_size) {
  std::uint64_t count;
  if constexpr (sizeof ctx.Nl < sizeof count) {
    count = std::uint64_t{ctx.Nh} << 32 | ctx.Nl;
  } else {
    if (ctx.Nh != 0) {
      return false;
    }
    count = ctx.Nl;
  }
  if (count % (8 * block_size) != 0) {
    return false;
  }
  for (const auto word : ctx.h) {
    store_be(h, word);
    h += sizeof word;
  }
  *bits = count;
  return true;
}

}  // namespace qiz::lc::md
