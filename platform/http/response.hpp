#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/error/error.hpp"
#include "platform/http/request.hpp"

namespace kelvo::platform::http {

namespace detail {
class ResponseSource;
}  // namespace detail

// A response head's fields as one text, each field's name and value a slice
// of it, so that the head is copied once from what was read.
struct ResponseHead {
  struct Field {
    std::uint32_t name_at = 0;
    std::uint32_t name_size = 0;
    std::uint32_t value_at = 0;
    std::uint32_t value_size = 0;
  };

  std::string_view name(const Field& field) const {
    return std::string_view(text).substr(field.name_at, field.name_size);
  }
  std::string_view value(const Field& field) const {
    return std::string_view(text).substr(field.value_at, field.value_size);
  }
  // Appends a field (a head is bounded well below 4 GiB).
  void add(std::string_view name, std::string_view value);

  // As many fields as a typical head has, held without an allocation of their own.
  static constexpr std::size_t kInlineFields = 16;

  std::string text;
  boost::container::small_vector<Field, kInlineFields> fields;  // in the order they arrived
};

// A response whose head has arrived; its body is read frame by frame. The
// connection goes back to the client's pool only once the body has been
// read to its end cleanly; a response dropped earlier, or one whose body
// failed, closes it.
class Response {
 public:
  explicit Response(std::unique_ptr<detail::ResponseSource> state);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  unsigned status() const;
  const std::vector<Header>& headers() const;
  // The first value of header `name` (any case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The head's fields as one text, for a caller done with headers() and
  // header(): they may see none after.
  ResponseHead take_head();
  // The URL that answered, after redirects.
  const std::string& url() const;

  // The body's exact length when the response announces it (Content-Length,
  // or 0 when it has no body); none for a chunked or close-delimited body.
  std::optional<std::uint64_t> exact_length() const;

  // From now on the rest of the body must arrive within `timeout`, besides
  // the per-read timeout and any earlier deadline of the request.
  void set_body_timeout(async::Duration timeout);

  // The next piece of the body as it arrived, or none at its end. A body
  // longer or shorter than announced, a close mid-body, a malformed chunk or
  // a timeout fails, and so does every later call.
  Awaitable<Result<std::optional<std::string>>> next_frame();
  // What next_frame would give when that needs no wait (the bytes are
  // already here); none when it would have to wait.
  std::optional<Result<std::optional<std::string>>> ready_frame();

 private:
  friend class Client;
  // Takes over the request's URL and a copy of the exchange's watch, which
  // the response refers to until its exchange hands it out.
  void detach(boost::urls::url&& url);

  std::unique_ptr<detail::ResponseSource> state_;
};

}  // namespace kelvo::platform::http
