#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::platform::bytes {

// An immutable slice of bytes over reference-counted storage: a copy shares
// the storage and a split copies nothing, so body frames pass between layers
// without copying their data.
class Bytes {
 public:
  Bytes() = default;
  // Takes the buffer over without copying it.
  explicit Bytes(std::string owned);
  explicit Bytes(std::vector<std::uint8_t> owned);
  // Points at data that lives as long as the program; owns nothing.
  static Bytes from_static(std::string_view text);
  static Bytes copy_from(std::string_view data);
  static Bytes copy_from(std::span<const std::uint8_t> data);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* data() const { return data_; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string to_string() const { return std::string(view()); }

  // The bytes [begin, end) of this slice, sharing the storage. Stops the
  // program when the range lies outside the slice (a caller's bug).
  Bytes slice(std::size_t begin, std::size_t end) const;
  // Removes the first `at` bytes and returns them; this keeps the rest.
  Bytes split_to(std::size_t at);
  // Removes the bytes from `at` on and returns them; this keeps the front.
  Bytes split_off(std::size_t at);
  // Drops the first `count` bytes.
  void advance(std::size_t count);

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kelvo::platform::bytes
