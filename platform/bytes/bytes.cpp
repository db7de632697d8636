#include "platform/bytes/bytes.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelvo::platform::bytes {
namespace {

void check_range(std::size_t begin, std::size_t end, std::size_t size) {
  if (begin <= end && end <= size) return;
  std::fprintf(stderr, "byte range [%zu, %zu) outside a slice of %zu bytes\n", begin, end, size);
  std::abort();
}

}  // namespace

Bytes::Bytes(std::string owned) {
  auto owner = std::make_shared<const std::string>(std::move(owned));
  data_ = reinterpret_cast<const std::uint8_t*>(owner->data());
  size_ = owner->size();
  owner_ = std::move(owner);
}

Bytes::Bytes(std::vector<std::uint8_t> owned) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(owned));
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

Bytes Bytes::from_static(std::string_view text) {
  return Bytes(nullptr, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Bytes Bytes::copy_from(std::string_view data) { return Bytes(std::string(data)); }

Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
  return Bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::slice(std::size_t begin, std::size_t end) const {
  check_range(begin, end, size_);
  return Bytes(owner_, data_ + begin, end - begin);
}

Bytes Bytes::split_to(std::size_t at) {
  Bytes front = slice(0, at);
  advance(at);
  return front;
}

Bytes Bytes::split_off(std::size_t at) {
  Bytes back = slice(at, size_);
  size_ = at;
  return back;
}

void Bytes::advance(std::size_t count) {
  check_range(count, size_, size_);
  data_ += count;
  size_ -= count;
}

}  // namespace kelvo::platform::bytes
