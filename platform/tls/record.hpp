// TLS records on the wire: framing, the size limits and reassembly of
// handshake messages from record fragments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/tls/alert.hpp"

namespace kelvo::platform::tls {

enum class ContentType : std::uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr std::size_t kRecordHeaderLen = 5;
inline constexpr std::size_t kMaxPlaintextLen = std::size_t{1} << 14;
inline constexpr std::size_t kMaxCiphertextLen = kMaxPlaintextLen + 256;
inline constexpr std::uint16_t kLegacyRecordVersion = 0x0303;

struct Record {
  ContentType type;
  std::span<const std::uint8_t> header;  // the additional data of a protected record
  std::span<std::uint8_t> fragment;      // valid until the next call to the reader
};

// Splits the incoming byte stream into records.
class RecordReader {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole record, or nothing until more bytes come. Unknown content
  // types and fragments over the ciphertext limit are refused.
  TlsResult<std::optional<Record>> next();

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t consumed_ = 0;
};

// Appends one record with its header.
void append_record(std::vector<std::uint8_t>& out, ContentType type, std::span<const std::uint8_t> fragment);

// The header of a record of `length` fragment bytes.
std::array<std::uint8_t, kRecordHeaderLen> record_header(ContentType type, std::size_t length);

// Joins handshake messages split over records and splits records that hold
// several.
class HandshakeJoiner {
 public:
  void feed(std::span<const std::uint8_t> fragment);
  // The next whole message, header included; nothing until it is complete.
  // A message longer than the joiner takes is refused.
  TlsResult<std::optional<std::vector<std::uint8_t>>> next();
  // Part of a message is waiting: keys must not change now.
  bool has_partial() const { return !buffer_.empty(); }

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace kelvo::platform::tls
