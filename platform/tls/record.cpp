/*
 * Cuts a byte stream into records and joins handshake fragments into whole messages. Both classes
 * work by feed() followed by next() until it returns nothing, and a partial item stays buffered
 * until more bytes come. RecordReader hands out spans into its own buffer, which lets records be
 * decrypted in place, whereas HandshakeJoiner returns copies.
 */
#include "platform/tls/record.hpp"

#include <array>

#include <fmt/format.h>

namespace kelvo::platform::tls {

namespace {

constexpr std::size_t kHandshakeHeaderLen = 4;
// Larger than any certificate chain a server sends in practice.
constexpr std::size_t kMaxHandshakeMessageLen = std::size_t{1} << 17;

bool known_content_type(std::uint8_t type) {
  return type >= static_cast<std::uint8_t>(ContentType::kChangeCipherSpec) &&
         type <= static_cast<std::uint8_t>(ContentType::kApplicationData);
}

}  // namespace

void RecordReader::feed(std::span<const std::uint8_t> bytes) {
  // next() only advances consumed_, because erasing there would shift the bytes its returned spans
  // point at. The erase happens here, so a feed invalidates earlier records.
  if (consumed_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

TlsResult<std::optional<Record>> RecordReader::next() {
  const std::span<std::uint8_t> rest = std::span(buffer_).subspan(consumed_);
  if (rest.size() < kRecordHeaderLen) return std::nullopt;
  if (!known_content_type(rest[0])) {
    return refuse(Alert::kUnexpectedMessage, fmt::format("record of unknown content type {}", rest[0]));
  }
  // Big-endian: bytes 01 2c mean 300, so the record takes 305 bytes with its header. The limit is
  // checked before waiting for the body, so an oversized record is never buffered to its end.
  const std::size_t length = (std::size_t{rest[3]} << 8) | rest[4];
  if (length > kMaxCiphertextLen) {
    return refuse(Alert::kRecordOverflow, fmt::format("record of {} bytes exceeds the limit", length));
  }
  if (rest.size() < kRecordHeaderLen + length) return std::nullopt;
  consumed_ += kRecordHeaderLen + length;
  return Record{static_cast<ContentType>(rest[0]), rest.first(kRecordHeaderLen),
                rest.subspan(kRecordHeaderLen, length)};
}

// The length must fit in 16 bits, since the casts keep just the low two bytes. Application data of
// 300 bytes gives 17 03 03 01 2c.
std::array<std::uint8_t, kRecordHeaderLen> record_header(ContentType type, std::size_t length) {
  return {static_cast<std::uint8_t>(type), kLegacyRecordVersion >> 8, kLegacyRecordVersion & 0xff,
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

void append_record(std::vector<std::uint8_t>& out, ContentType type, std::span<const std::uint8_t> fragment) {
  const auto header = record_header(type, fragment.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), fragment.begin(), fragment.end());
}

void HandshakeJoiner::feed(std::span<const std::uint8_t> fragment) {
  buffer_.insert(buffer_.end(), fragment.begin(), fragment.end());
}

TlsResult<std::optional<std::vector<std::uint8_t>>> HandshakeJoiner::next() {
  if (buffer_.size() < kHandshakeHeaderLen) return std::nullopt;
  // Byte 0 is the message type and the next three are the length. That field can announce almost
  // 16 MiB, so the limit is applied as soon as the header is there.
  const std::size_t length = (std::size_t{buffer_[1]} << 16) | (std::size_t{buffer_[2]} << 8) | buffer_[3];
  if (length > kMaxHandshakeMessageLen) {
    return refuse(Alert::kDecodeError, fmt::format("handshake message of {} bytes is too long", length));
  }
  if (buffer_.size() < kHandshakeHeaderLen + length) return std::nullopt;
  const auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(kHandshakeHeaderLen + length);
  std::vector<std::uint8_t> message(buffer_.begin(), end);
  // Bytes of a following message stay behind, so has_partial() also reports a whole message that
  // has not been taken yet.
  buffer_.erase(buffer_.begin(), end);
  return message;
}

}  // namespace kelvo::platform::tls
