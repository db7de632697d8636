// Reading and writing the TLS presentation language: big-endian integers and
// length-prefixed vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kelvo::platform::tls {

inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads from a span it does not own; every read past the end yields nothing
// and leaves the reader where it was.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}

  bool empty() const { return data_.empty(); }
  std::size_t remaining() const { return data_.size(); }

  std::optional<std::uint8_t> u8();
  std::optional<std::uint16_t> u16();
  std::optional<std::uint32_t> u24();
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t count);
  // A vector behind a length of 1, 2 or 3 bytes.
  std::optional<std::span<const std::uint8_t>> vector8() { return length_prefixed(1); }
  std::optional<std::span<const std::uint8_t>> vector16() { return length_prefixed(2); }
  std::optional<std::span<const std::uint8_t>> vector24() { return length_prefixed(3); }

 private:
  std::optional<std::uint32_t> uint(std::size_t width);
  std::optional<std::span<const std::uint8_t>> length_prefixed(std::size_t width);

  std::span<const std::uint8_t> data_;
};

// Appends to a caller's buffer.
class WireWriter {
 public:
  explicit WireWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t value) { out_.push_back(value); }
  void u16(std::uint16_t value);
  void u24(std::uint32_t value);
  void bytes(std::span<const std::uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }

  // A vector whose body `write` appends, behind a length of `width` bytes.
  template <class Body>
  void vector(std::size_t width, Body&& write) {
    const std::size_t at = out_.size();
    out_.resize(at + width);
    write();
    patch_length(at, width);
  }

 private:
  void patch_length(std::size_t at, std::size_t width);

  std::vector<std::uint8_t>& out_;
};

}  // namespace kelvo::platform::tls
