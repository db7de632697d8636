/*
 * Implements a body read by polling, whether it is held in memory, streamed or already taken.
 * poll_frame goes through poll_data until the data ends and then delivers trailers, which
 * poll_data parks in buffered_trailers_ when it meets them. Reading consumes inner_ but leaves
 * rebuild_ and contents_ alone, so a body stays retryable after it was read.
 */
#include "sdk/qiz-forgix-types/sdk_body.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::forgix::types {
namespace {

using kelvo::platform::bytes::Bytes;

// A read the body's state does not allow.
class BodyMisuse {
 public:
  explicit BodyMisuse(std::string_view message) : message_(message) {}
  std::string to_string() const { return std::string(message_); }
  friend std::string debug_text(const BodyMisuse& error) { return "BodyMisuse(" + quoted_text(error.message_) + ")"; }

 private:
  std::string_view message_;
};

BoxError misuse(std::string_view message) { return box_error(BodyMisuse(message)); }

std::string bytes_debug(const Bytes& bytes) { return "b" + quoted_text(bytes.view()); }

}  // namespace

// Kept bytes are their own rebuild: no function for them.
SdkBody SdkBody::from_bytes(Bytes bytes) { return SdkBody(Once{bytes}, nullptr, bytes); }

SdkBody SdkBody::from_stream(std::unique_ptr<BodyStream> stream) {
  return SdkBody(BoxBody{std::move(stream)}, nullptr, std::nullopt);
}

SdkBody SdkBody::retryable(std::function<std::unique_ptr<BodyStream>()> make) {
  // The first body comes from the same function as the retries, so make already runs once right
  // here.
  auto rebuild = std::make_shared<const Rebuild>([make = std::move(make)] { return Inner(BoxBody{make()}); });
  Inner first = (*rebuild)();
  return SdkBody(std::move(first), std::move(rebuild), std::nullopt);
}

std::optional<SdkBody> SdkBody::try_clone() const {
  if (!retryable()) return std::nullopt;
  // rebuild_ goes first: a mapped body needs its wrapper again, which the bare contents would
  // lose.
  SdkBody clone(rebuild_ ? (*rebuild_)() : Inner(Once{contents_}), rebuild_, contents_);
  clone.buffered_trailers_ = buffered_trailers_;
  return clone;
}

SdkBody SdkBody::map(std::function<SdkBody(SdkBody)> wrap) && {
  // Copied before wrap consumes this body, since the rebuild functions below need them.
  auto inner_rebuild = rebuild_;
  auto inner_contents = contents_;
  SdkBody wrapped = wrap(std::move(*this));
  if (inner_rebuild) {
    wrapped.rebuild_ = std::make_shared<const Rebuild>([inner_rebuild, wrap] {
      // Only the inner state is kept from a rebuilt body: try_clone attaches the outer rebuild_
      // and contents_ itself.
      return std::move(wrap(SdkBody((*inner_rebuild)(), inner_rebuild, std::nullopt)).inner_);
    });
  } else if (inner_contents) {
    wrapped.rebuild_ = std::make_shared<const Rebuild>(
        [inner_contents, wrap] { return std::move(wrap(from_bytes(*inner_contents)).inner_); });
  }
  return wrapped;
}

SdkBody SdkBody::take() {
  // rebuild_ and contents_ are copied, not moved, so the emptied body still counts as retryable.
  SdkBody out(std::exchange(inner_, Taken{}), rebuild_, contents_);
  out.buffered_trailers_ = std::exchange(buffered_trailers_, std::nullopt);
  return out;
}

Poll<Bytes> SdkBody::poll_data(const Waker& waker) {
  if (auto* once = std::get_if<Once>(&inner_)) {
    // Handed out whole on the first poll; the next poll, or an empty body, reports the end rather
    // than an empty chunk.
    std::optional<Bytes> bytes = std::exchange(once->bytes, std::nullopt);
    if (!bytes || bytes->empty()) return EndOfStream{};
    return std::move(*bytes);
  }
  if (auto* box = std::get_if<BoxBody>(&inner_)) {
    // Once trailers were seen the data counts as finished, so the stream is not polled again here.
    if (buffered_trailers_) return EndOfStream{};
    Poll<Frame> frame = box->stream->poll_frame(waker);
    if (frame.is_pending()) return Pending{};
    if (frame.is_end()) return EndOfStream{};
    if (const BoxError* error = frame.error()) return *error;
    if (auto* data = std::get_if<Bytes>(&frame.item()->kind)) return std::move(*data);
    // The trailers are already taken off the stream, so they are kept for poll_frame, while this
    // caller just sees the data end.
    buffered_trailers_.emplace().push_back(std::move(std::get<Trailers>(frame.item()->kind)));
    return EndOfStream{};
  }
  return misuse("A `Taken` body should never be polled");
}

Poll<Frame> SdkBody::poll_frame(const Waker& waker) {
  Poll<Bytes> data = poll_data(waker);
  if (data.is_pending()) return Pending{};
  if (const BoxError* error = data.error()) return *error;
  if (Bytes* bytes = data.item()) return Frame{std::move(*bytes)};
  // The data has ended: in-memory bodies carry no trailers, streams may.
  auto* box = std::get_if<BoxBody>(&inner_);
  if (!box) return EndOfStream{};
  if (buffered_trailers_ && !buffered_trailers_->empty()) {
    Frame trailers{std::move(buffered_trailers_->front())};
    buffered_trailers_->pop_front();
    return trailers;
  }
  Poll<Frame> frame = box->stream->poll_frame(waker);
  // Possible when a stream yields data after trailers, as poll_data then stops without polling it.
  if (Frame* item = frame.item(); item && item->is_data()) return misuse("Trailers polled while body still has data");
  return frame;
}

bool SdkBody::is_end_stream() const {
  if (const auto* once = std::get_if<Once>(&inner_)) return !once->bytes || once->bytes->empty();
  if (const auto* box = std::get_if<BoxBody>(&inner_)) {
    return box->stream->is_end_stream() && (!buffered_trailers_ || buffered_trailers_->empty());
  }
  return true;
}

SizeHint SdkBody::size_hint() const {
  if (const auto* once = std::get_if<Once>(&inner_)) {
    const std::uint64_t size = once->bytes ? once->bytes->size() : 0;
    return {size, size};
  }
  if (const auto* box = std::get_if<BoxBody>(&inner_)) return box->stream->size_hint();
  return {0, 0};
}

std::string debug_text(const SdkBody& body) {
  std::string inner = "Taken";
  if (const auto* once = std::get_if<SdkBody::Once>(&body.inner_)) {
    inner = "Once(" + (once->bytes ? "Some(" + bytes_debug(*once->bytes) + ")" : std::string("None")) + ")";
  } else if (std::holds_alternative<SdkBody::BoxBody>(body.inner_)) {
    // The contents are not shown, as reading them would consume the stream.
    inner = "BoxBody";
  }
  return fmt::format("SdkBody {{ inner: {}, retryable: {} }}", inner, body.retryable());
}

}  // namespace qiz::forgix::types
