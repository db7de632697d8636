// Byte buffers that hold secrets: wiped before their storage is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>

namespace kelvo::crypto::bindings {

// A growable byte buffer whose storage comes from a memory resource (the
// default heap unless a test passes its own) and goes back to it only
// through zeroize_vec. Movable, not copyable.
class SecretBytes {
 public:
  explicit SecretBytes(std::pmr::memory_resource* resource = std::pmr::new_delete_resource());
  explicit SecretBytes(std::span<const std::uint8_t> bytes,
                       std::pmr::memory_resource* resource = std::pmr::new_delete_resource());
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // Storage for at least capacity bytes; storage given up is wiped first.
  void reserve(std::size_t capacity);
  // New bytes are zero.
  void resize(std::size_t length);
  void append(std::span<const std::uint8_t> bytes);

  std::span<std::uint8_t> bytes() { return {data_, length_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, length_}; }
  std::size_t size() const { return length_; }
  std::size_t capacity() const { return capacity_; }
  std::pmr::memory_resource* resource() const { return resource_; }

  friend void zeroize_vec(SecretBytes& buffer);

 private:
  std::pmr::memory_resource* resource_;
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
};

// Writes zeros over `bytes`, one store at a time that the optimiser keeps
// although the bytes are about to die.
void zeroize(std::span<std::uint8_t> bytes);

// Writes zeros over the whole storage of `text`, up to its capacity, and
// empties it; the storage stays for the text's next use.
void zeroize(std::string& text);

// Wipes `text` when it goes: a secret held in a plain string through a
// function with several ways out.
class ZeroizeOnExit {
 public:
  explicit ZeroizeOnExit(std::string& text) : text_(text) {}
  ~ZeroizeOnExit() { zeroize(text_); }
  ZeroizeOnExit(const ZeroizeOnExit&) = delete;
  ZeroizeOnExit& operator=(const ZeroizeOnExit&) = delete;

 private:
  std::string& text_;
};

// Writes zeros over the tail from the length to the capacity, then over the
// bytes up to the length; empties the buffer and releases its storage (none
// for capacity 0).
void zeroize_vec(SecretBytes& buffer);

}  // namespace kelvo::crypto::bindings
