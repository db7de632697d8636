/*
 * Keeps secret bytes in storage that is overwritten before it goes back to its memory resource.
 * Destruction, move assignment and growth all end in zeroize_vec, the one place that deallocates.
 * A moved-from buffer is empty but keeps its resource, so it can be filled again.
 */
#include "crypto/bindings/secret.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kelvo::crypto::bindings {

SecretBytes::SecretBytes(std::pmr::memory_resource* resource) : resource_(resource) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes, std::pmr::memory_resource* resource)
    : resource_(resource) {
  append(bytes);
}

SecretBytes::~SecretBytes() { zeroize_vec(*this); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : resource_(other.resource_),
      data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      length_(std::exchange(other.length_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old storage has to go before resource_ changes, since it must return to the resource it
    // came from.
    zeroize_vec(*this);
    resource_ = other.resource_;
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

void SecretBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) {
    return;
  }
  SecretBytes grown(resource_);
  // If the allocation throws, this buffer is still untouched.
  grown.data_ = static_cast<std::uint8_t*>(resource_->allocate(capacity, 1));
  grown.capacity_ = capacity;
  grown.length_ = length_;
  if (length_ != 0) {
    std::memcpy(grown.data_, data_, length_);
  }
  // The old storage leaves with `grown`, wiped by its destructor.
  std::swap(data_, grown.data_);
  std::swap(capacity_, grown.capacity_);
}

void SecretBytes::resize(std::size_t length) {
  if (length > capacity_) {
    // Doubling keeps repeated appends cheap: from capacity 32, a length of 33 reserves 64, while a
    // length of 100 reserves 100.
    reserve(std::max(length, 2 * capacity_));
  }
  // Shrinking leaves old bytes past the length, so growing again must clear them.
  if (length > length_) {
    std::memset(data_ + length_, 0, length - length_);
  }
  length_ = length;
}

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return;
  }
  const std::size_t at = length_;
  // This may move the storage and wipe the old one, so `bytes` must not point into this buffer.
  resize(length_ + bytes.size());
  std::memcpy(data_ + at, bytes.data(), bytes.size());
}

void zeroize(std::span<std::uint8_t> bytes) {
  volatile std::uint8_t* const data = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    data[i] = 0;
  }
}

void zeroize(std::string& text) {
  // Grown to its capacity first, so that every byte written is the text's own.
  text.resize(text.capacity());
  zeroize({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  text.clear();
}

void zeroize_vec(SecretBytes& buffer) {
  if (buffer.data_ != nullptr) {
    zeroize({buffer.data_ + buffer.length_, buffer.capacity_ - buffer.length_});
    zeroize({buffer.data_, buffer.length_});
  }
  buffer.length_ = 0;
  if (buffer.capacity_ != 0) {
    buffer.resource_->deallocate(buffer.data_, buffer.capacity_, 1);
  }
  buffer.data_ = nullptr;
  buffer.capacity_ = 0;
}

}  // namespace kelvo::crypto::bindings
