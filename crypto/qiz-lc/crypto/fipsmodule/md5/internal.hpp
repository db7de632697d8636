// The MD5 compression function, for the MD5 front end and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiz::lc::md5 {

// RFC 1321 over `blocks` (>= 1) whole 64-byte blocks; words little-endian.
void md5_block_data_order(std::uint32_t state[4], const std::uint8_t* data, std::size_t blocks);

}  // namespace qiz::lc::md5
