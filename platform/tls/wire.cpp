/*
 * Reads and writes the big-endian integers and length-prefixed fields of TLS messages. The reader
 * consumes from the front of a span and returns nullopt, with its position unchanged, when too
 * little is left. The writer appends, and fills in a length once the body behind it is known.
 */
#include "platform/tls/wire.hpp"

namespace kelvo::platform::tls {

std::optional<std::uint32_t> WireReader::uint(std::size_t width) {
  if (data_.size() < width) return std::nullopt;
  std::uint32_t value = 0;
  // The bytes 01 02 03 become 0x010203; more than four would push the first ones out of the 32-bit
  // value.
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | data_[i];
  data_ = data_.subspan(width);
  return value;
}

std::optional<std::uint8_t> WireReader::u8() {
  const auto value = uint(1);
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

std::optional<std::uint16_t> WireReader::u16() {
  const auto value = uint(2);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint32_t> WireReader::u24() { return uint(3); }

std::optional<std::span<const std::uint8_t>> WireReader::bytes(std::size_t count) {
  if (data_.size() < count) return std::nullopt;
  const auto taken = data_.first(count);
  data_ = data_.subspan(count);
  return taken;
}

std::optional<std::span<const std::uint8_t>> WireReader::length_prefixed(std::size_t width) {
  const auto saved = data_;
  const auto length = uint(width);
  if (!length) return std::nullopt;
  const auto body = bytes(*length);
  // The length has been consumed by now, so a body that is too short must put it back.
  if (!body) data_ = saved;
  return body;
}

void WireWriter::u16(std::uint16_t value) {
  out_.push_back(static_cast<std::uint8_t>(value >> 8));
  out_.push_back(static_cast<std::uint8_t>(value));
}

void WireWriter::u24(std::uint32_t value) {
  out_.push_back(static_cast<std::uint8_t>(value >> 16));
  out_.push_back(static_cast<std::uint8_t>(value >> 8));
  out_.push_back(static_cast<std::uint8_t>(value));
}

void WireWriter::patch_length(std::size_t at, std::size_t width) {
  // The caller has already reserved `width` bytes at `at`. With at 2, width 3 and 10 bytes
  // written, the length is 5, stored as 00 00 05.
  std::size_t length = out_.size() - at - width;
  for (std::size_t i = width; i-- > 0; length >>= 8) out_[at + i] = static_cast<std::uint8_t>(length);
}

}  // namespace kelvo::platform::tls
