#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/bytes/bytes.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"

namespace qiz::forgix::types {

// Called by a stream that answered Pending once it has something to give.
using Waker = std::function<void()>;

struct Pending {};
struct EndOfStream {};

// The answer of a non-blocking read: not ready yet (the waker will be
// called), the end, an item, or an error. "Polled, nothing ready" is
// Pending; a read that was never made has no answer at all.
template <class T>
class Poll {
 public:
  Poll(Pending) : state_(Pending{}) {}
  Poll(EndOfStream) : state_(EndOfStream{}) {}
  Poll(T item) : state_(std::move(item)) {}
  Poll(BoxError error) : state_(std::move(error)) {}

  bool is_pending() const { return std::holds_alternative<Pending>(state_); }
  bool is_end() const { return std::holds_alternative<EndOfStream>(state_); }
  T* item() { return std::get_if<T>(&state_); }
  const BoxError* error() const { return std::get_if<BoxError>(&state_); }

 private:
  std::variant<Pending, EndOfStream, T, BoxError> state_;
};

struct TrailerField {
  std::string name;
  std::string value;
  friend bool operator==(const TrailerField&, const TrailerField&) = default;
};
using Trailers = std::vector<TrailerField>;

// One frame of a streaming body: data or trailers.
struct Frame {
  std::variant<kelvo::platform::bytes::Bytes, Trailers> kind;

  bool is_data() const { return std::holds_alternative<kelvo::platform::bytes::Bytes>(kind); }
};

// Bounds of a body's remaining length.
struct SizeHint {
  std::uint64_t lower = 0;
  std::optional<std::uint64_t> upper;
  friend bool operator==(const SizeHint&, const SizeHint&) = default;
};

// A body produced by some other stream (a connection, a file, a wrapper).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual Poll<Frame> poll_frame(const Waker& waker) = 0;
  virtual bool is_end_stream() const { return false; }
  virtual SizeHint size_hint() const { return {}; }
};

}  // namespace qiz::forgix::types
