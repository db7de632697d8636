#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/bytes/bytes.hpp"
#include "sdk/qiz-forgix-types/body_stream.hpp"

namespace qiz::forgix::types {

// The body of every SDK request and response: bytes in memory or a
// streaming body, retryable when it can be produced again from the start.
// Reads need exclusive access; the rebuild function is shared by a body and
// its clones.
class SdkBody {
 public:
  struct Once {
    std::optional<kelvo::platform::bytes::Bytes> bytes;
  };
  struct BoxBody {
    std::unique_ptr<BodyStream> stream;
  };
  struct Taken {};
  using Inner = std::variant<Once, BoxBody, Taken>;
  using Rebuild = std::function<Inner()>;

  // An in-memory body; always retryable, and its copies share the bytes.
  static SdkBody from_bytes(kelvo::platform::bytes::Bytes bytes);
  static SdkBody empty() { return from_bytes({}); }
  // A streaming body that cannot be produced again.
  static SdkBody from_stream(std::unique_ptr<BodyStream> stream);
  // A streaming body that `make` produces afresh for every retry.
  static SdkBody retryable(std::function<std::unique_ptr<BodyStream>()> make);

  // A fresh, unread body over the same contents; nothing when not retryable.
  std::optional<SdkBody> try_clone() const;
  // Wraps the body in what `wrap` builds from it; a retryable body stays
  // retryable, each rebuild wrapping the fresh inner body again.
  SdkBody map(std::function<SdkBody(SdkBody)> wrap) &&;
  // Moves the body out, leaving Taken behind.
  SdkBody take();

  Poll<kelvo::platform::bytes::Bytes> poll_data(const Waker& waker);
  Poll<Frame> poll_frame(const Waker& waker);

  bool retryable() const { return rebuild_ != nullptr || contents_.has_value(); }
  // The whole body when it is held in memory.
  const std::optional<kelvo::platform::bytes::Bytes>& bytes() const { return contents_; }
  bool is_end_stream() const;
  SizeHint size_hint() const;

  friend std::string debug_text(const SdkBody& body);

 private:
  SdkBody(Inner inner, std::shared_ptr<const Rebuild> rebuild, std::optional<kelvo::platform::bytes::Bytes> contents)
      : inner_(std::move(inner)), rebuild_(std::move(rebuild)), contents_(std::move(contents)) {}

  Inner inner_;
  // Present from the first trailers seen while data was read.
  std::optional<std::deque<Trailers>> buffered_trailers_;
  // Unset for an in-memory body that was not wrapped: its contents rebuild it.
  std::shared_ptr<const Rebuild> rebuild_;
  std::optional<kelvo::platform::bytes::Bytes> contents_;
};

}  // namespace qiz::forgix::types
