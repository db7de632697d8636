/*
 * Parses an HTTP response step by step as bytes arrive and hands its body out in frames. Bytes go
 * from the stream into space prepared in the shared buffer, are committed by took, and are fed to
 * the parser by parse_buffered. The head must be complete before head_complete is called; body
 * frames then come from ready_frame when enough is buffered, or from next_frame, which reads until
 * one is. Every response ends in finish, which may return the connection to the pool, or in fail,
 * which drops it. Response only forwards to this state.
 */
#include "platform/http/response.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "platform/http/detail/response_state.hpp"
#include "platform/http/detail/transport_error.hpp"

namespace kelvo::platform::http {

namespace detail {

namespace {

namespace beast = boost::beast;

constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

// The buffers travel with the connection so that finish can return them to the pool with it. The
// body says `this->method` because the parameter of that name has already been moved from.
ResponseState::ResponseState(std::shared_ptr<ConnectionPool> pool, PoolKey key, PooledConnection connection,
                             StepWatch& watch, std::string method, const boost::urls::url& url)
    : ResponseSource(watch, std::move(method), url),
      pool(std::move(pool)),
      key(std::move(key)),
      stream(std::move(connection.stream)),
      poisoned(std::move(connection.poisoned)),
      buffer(std::move(connection.buffer)),
      request_bytes(std::move(connection.request_bytes)) {
  // A response to HEAD announces a body it does not carry.
  parser.skip(this->method == "HEAD");
}

Error ResponseState::fail(Error error, FailureKind kind) {
  // Dropping the stream keeps a connection in an unknown state out of the pool. The stored failure
  // is what ready_frame repeats on each later call.
  stream.reset();
  failure_kind = kind;
  failure = std::move(error).with_context(where());
  return *failure;
}

Result<void> ResponseState::parse_buffered(bool head_only) {
  // With `head_only` the loop stops once the header is done, leaving body bytes in the buffer for
  // ready_frame.
  while (buffer.size() > 0 && !parser.is_done() && !(head_only && parser.is_header_done())) {
    beast::error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    // Not a failure: the buffer may end in the middle of a header line. The unused bytes stay
    // until a read adds the rest.
    if (ec == beast::http::error::need_more) return {};
    if (ec) {
      return std::unexpected(fail(Error(fmt::format("malformed response: {}", ec.message())), FailureKind::Protocol));
    }
    // Without progress the same bytes would be offered again forever.
    if (used == 0) return {};
  }
  return {};
}

std::span<char> ResponseState::read_space() {
  // The space is valid only until the buffer next changes, and its bytes do not count as content
  // until took commits them.
  const auto space = buffer.prepare(kReadSize);
  return {static_cast<char*>(space.data()), space.size()};
}

Awaitable<ResponseState::SocketRead> ResponseState::read_socket(boost::asio::ip::tcp::socket& socket) {
  const auto space = read_space();
  // as_tuple delivers a socket error as a value instead of an exception, in the tuple form that
  // StepWatch also uses for a timeout.
  return socket.async_read_some(boost::asio::buffer(space.data(), space.size()),
                                boost::asio::as_tuple(boost::asio::use_awaitable));
}

Result<void> ResponseState::took_from_socket(const SocketRead& read) {
  return took(read_outcome(std::get<0>(read), std::get<1>(read)));
}

Result<void> ResponseState::took(Result<std::size_t> got) {
  // Must come first: a timeout also arrives as a failed read and would otherwise be reported as
  // Io.
  if (watch->timed_out()) return std::unexpected(fail(watch->expired(), FailureKind::Timeout));
  if (!got) return std::unexpected(fail(std::move(got.error()).with_context("read response"), FailureKind::Io));
  buffer.commit(*got);
  if (*got > 0) return {};
  // Zero bytes mean the peer has ended the stream; finish then does not pool the connection, even
  // if the response allowed keep-alive.
  peer_closed = true;
  beast::error_code ec;
  // Beast requires some input before an end of file; a peer that closes
  // without a byte has sent no response head.
  if (parser.got_some()) parser.put_eof(ec);
  // An end of file is a proper end for a body without an announced length, but an error when
  // Content-Length or chunks promised more.
  if (ec || !parser.got_some()) {
    return std::unexpected(fail(Error(parser.is_header_done() ? "connection closed before the end of the response body"
                                                              : "connection closed before the response head"),
                                FailureKind::Incomplete));
  }
  return {};
}

Result<bool> ResponseState::head_parsed() {
  if (auto parsed = parse_buffered(true); !parsed) return std::unexpected(std::move(parsed.error()));
  // False means the buffered bytes were not enough and another read is needed.
  return parser.is_header_done();
}

Result<void> ResponseState::head_complete() {
  // Beast reads any three digits; "000" is no status.
  if (parser.status() < 100) {
    return std::unexpected(
        fail(Error(fmt::format("status {} outside 100 to 999", parser.status())), FailureKind::Protocol));
  }
  // A response without a body, such as one to HEAD or a 204, is over with its head, so its
  // connection is released here without waiting for a frame to be asked for.
  if (parser.is_done()) {
    exact_length = 0;
    return finish();
  }
  // A chunked body, or one that runs until the peer closes, has no length known in advance, so
  // none is set.
  if (!parser.chunked() && parser.content_length()) exact_length = *parser.content_length();
  return {};
}

Result<void> ResponseState::finish() {
  // Set even if the check below fails, which is why ready_frame looks at `failure` before
  // `finished`.
  finished = true;
  // Bytes beyond the end can only belong to a body longer than announced.
  if (buffer.size() > 0) {
    return std::unexpected(
        fail(Error(fmt::format("the response carries {} bytes beyond the end of its body", buffer.size())),
             FailureKind::Protocol));
  }
  // Stream and buffers are moved out here, so nothing may read from them afterwards. When the
  // connection cannot be kept, the reset below drops it.
  if (parser.keep_alive() && !peer_closed)
    pool->give_back(key, PooledConnection{std::move(stream), poisoned, std::move(buffer), std::move(request_bytes)});
  stream.reset();
  return {};
}

// The outer nullopt means more bytes must be read; a frame holding nullopt means the body has
// ended.
std::optional<Result<std::optional<std::string>>> ResponseState::ready_frame() {
  using Frame = Result<std::optional<std::string>>;
  if (failure) return Frame(std::unexpected(*failure));
  if (finished) return Frame(std::nullopt);
  if (auto parsed = parse_buffered(false); !parsed) return Frame(std::unexpected(std::move(parsed.error())));
  // Buffered body goes out before the end is handled, so the last piece is delivered first and the
  // connection is released only by the call after it.
  if (parser.has_body()) return Frame(parser.take_body());
  if (!parser.is_done()) return std::nullopt;
  if (auto finished_cleanly = finish(); !finished_cleanly)
    return Frame(std::unexpected(std::move(finished_cleanly.error())));
  return Frame(std::nullopt);
}

Awaitable<Result<std::optional<std::string>>> ResponseState::next_frame() {
  // A read may bring only part of a chunk header and so yield no frame, hence the loop.
  for (;;) {
    if (auto ready = ready_frame()) co_return std::move(*ready);
    Result<void> more;
    if (auto* plain = socket()) {
      const auto got = co_await watch->step(read_socket(*plain), "read response");
      more = took_from_socket(got);
    } else {
      auto got = co_await watch->step(stream->read_some(read_space()), "read response");
      more = took(std::move(got));
    }
    if (!more) co_return std::unexpected(std::move(more.error()));
  }
}

ResponseHead ResponseSource::take_head() {
  ResponseHead head;
  head.fields.reserve(headers().size());
  // The fields are copied, so headers() keeps working afterwards.
  for (const auto& header : headers()) head.add(header.name, header.value);
  return head;
}

}  // namespace detail

void ResponseHead::add(std::string_view name, std::string_view value) {
  Field field;
  // Offsets stay valid when `text` grows and moves, which views would not. Adding "a" and "bc" to
  // an empty head stores name 0 with size 1 and value 1 with size 2. Being 32 bits wide, they need
  // the whole text to stay below 4 GiB.
  field.name_at = static_cast<std::uint32_t>(text.size());
  field.name_size = static_cast<std::uint32_t>(name.size());
  text += name;
  field.value_at = static_cast<std::uint32_t>(text.size());
  field.value_size = static_cast<std::uint32_t>(value.size());
  text += value;
  fields.push_back(field);
}

Response::Response(std::unique_ptr<detail::ResponseSource> state) : state_(std::move(state)) {}
// A moved-from Response holds a null state that the accessors dereference unchecked, so it may
// only be assigned to or destroyed.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::status() const { return state_->status(); }

const std::vector<Header>& Response::headers() const { return state_->headers(); }

std::optional<std::string_view> Response::header(std::string_view name) const { return state_->header(name); }

ResponseHead Response::take_head() { return state_->take_head(); }

const std::string& Response::url() const { return state_->url_text(); }

void Response::detach(boost::urls::url&& url) { state_->detach(std::move(url)); }

std::optional<std::uint64_t> Response::exact_length() const { return state_->exact_length; }

void Response::set_body_timeout(async::Duration timeout) {
  // Counts from this call and can only tighten: with 10 seconds left of an existing deadline, a
  // timeout of 30 changes nothing.
  state_->watch->timing().limit(timeout, "the response body");
}

Awaitable<Result<std::optional<std::string>>> Response::next_frame() { return state_->next_frame(); }

std::optional<Result<std::optional<std::string>>> Response::ready_frame() { return state_->ready_frame(); }

}  // namespace kelvo::platform::http
