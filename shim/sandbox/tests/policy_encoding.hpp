// Encodings a pod's policy annotation is written in, for tests to build one.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo::shim::sandbox::testing {

// Standard base64 with padding.
inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    std::uint32_t bits = 0;
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
    for (std::size_t i = 0; i < n; ++i) bits |= std::uint32_t(std::uint8_t(bytes[at + i])) << (16 - 8 * i);
    for (std::size_t i = 0; i < 4; ++i) out += i <= n ? kAlphabet[(bits >> (18 - 6 * i)) & 63] : '=';
  }
  return out;
}

// `size` bytes of `fill` as one gzip member, compressed in pieces so that
// the input never exists in memory at once.
inline std::string gzip_of(std::uint64_t size, char fill) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  const std::string piece(1 << 20, fill);
  std::string out;
  std::string buffer(1 << 16, '\0');
  for (std::uint64_t left = size;;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    left -= n;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int code = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      code = deflate(&stream, flush);
      out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
    if (left == 0 && code == Z_STREAM_END) break;
  }
  deflateEnd(&stream);
  return out;
}

}  // namespace kelvo::shim::sandbox::testing
