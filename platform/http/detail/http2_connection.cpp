#include "platform/http/detail/http2_connection.hpp"

#include <array>
#include <charconv>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/strand.hpp"
#include "platform/async/watch.hpp"
#include "platform/http/detail/ascii_lower.hpp"

namespace kelvo::platform::http::detail {

namespace {

constexpr std::size_t kFrameReadSize = 64 * 1024;
// What the server may send ahead of the reader, per stream and in all.
constexpr std::uint32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;

// Headers that belong to one HTTP/1.1 connection and are malformed in HTTP/2.
constexpr std::array<std::string_view, 4> kConnectionSpecific = {"keep-alive", "proxy-connection", "upgrade",
                                                                 "transfer-encoding"};

std::string code_text(std::uint32_t code) { return fmt::format("{} ({})", nghttp2_http2_strerror(code), code); }

// A change on a stream or in the writer's work, for whoever waits on it.
struct Signal {
  Signal() {
    auto [sender, receiver] = async::watch_channel<std::uint64_t>(0);
    this->sender.emplace(std::move(sender));
    this->receiver.emplace(std::move(receiver));
  }
  void notify() { sender->send(++version); }

  std::uint64_t version = 0;
  std::optional<async::WatchSender<std::uint64_t>> sender;
  std::optional<async::WatchReceiver<std::uint64_t>> receiver;  // copied by each waiter
};

}  // namespace

// One stream; guarded by its connection's mutex.
struct Http2StreamState {
  std::int32_t id = 0;
  // The request body not yet taken for sending.
  std::string body;
  bool body_end = true;
  bool body_deferred = false;
  // The response.
  unsigned status = 0;
  std::vector<Header> headers;
  std::optional<std::uint64_t> content_length;
  bool head_done = false;
  std::string data;  // arrived, not yet taken
  bool saw_data = false;
  bool ended = false;
  bool closed = false;
  std::optional<Failure> failure;
  Signal signal;

  void fail(Failure cause) {
    if (!failure && !ended) failure = std::move(cause);
    signal.notify();
  }
};

struct Http2Core {
  Http2Core() = default;
  Http2Core(const Http2Core&) = delete;
  Http2Core& operator=(const Http2Core&) = delete;
  ~Http2Core() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  // Ends every stream with `cause` and stops the connection's tasks. Under the mutex.
  void fail_all(Failure cause) {
    if (!failure) failure = cause;
    for (auto& [id, stream] : streams) stream->fail(cause);
    token.cancel();
  }

  // The error of a stream the server closed before answering it.
  Failure refused(std::uint32_t code) const {
    if (goaway_code) {
      return {FailureKind::Io,
              Error(fmt::format("the server sent GOAWAY {} before processing the stream", code_text(*goaway_code)))};
    }
    return {code == NGHTTP2_REFUSED_STREAM ? FailureKind::Io : FailureKind::Protocol,
            Error(fmt::format("the server reset the stream: {}", code_text(code)))};
  }

  void wake_writer() { writer.notify(); }

  std::mutex mutex;
  nghttp2_session* session = nullptr;
  std::unique_ptr<Stream> stream;  // used by the connection's tasks only
  ConnectionInfo info;
  std::shared_ptr<std::atomic<bool>> poisoned = std::make_shared<std::atomic<bool>>(false);
  std::map<std::int32_t, std::shared_ptr<Http2StreamState>> streams;
  std::optional<Failure> failure;
  std::optional<std::uint32_t> goaway_code;
  Signal writer;
  async::CancellationToken token;
};

namespace {

Http2Core& core_of(void* user_data) { return *static_cast<Http2Core*>(user_data); }

Http2StreamState* stream_of(nghttp2_session* session, std::int32_t id) {
  return static_cast<Http2StreamState*>(nghttp2_session_get_stream_user_data(session, id));
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* stream = stream_of(session, frame->hd.stream_id);
  if (stream == nullptr || stream->head_done) return 0;  // trailers are not kept
  const std::string_view header_name(reinterpret_cast<const char*>(name), namelen);
  const std::string_view header_value(reinterpret_cast<const char*>(value), valuelen);
  if (header_name == ":status") {
    // An interim (1xx) head is replaced by the next one.
    stream->headers.clear();
    stream->status = 0;
    std::from_chars(header_value.data(), header_value.data() + header_value.size(), stream->status);
    return 0;
  }
  if (header_name == "content-length") {
    std::uint64_t length = 0;
    if (std::from_chars(header_value.data(), header_value.data() + header_value.size(), length).ec == std::errc()) {
      stream->content_length = length;
    }
  }
  stream->headers.push_back(Header{std::string(header_name), std::string(header_value)});
  return 0;
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    core_of(user_data).goaway_code = frame->goaway.error_code;
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* stream = stream_of(session, frame->hd.stream_id);
  if (stream == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->head_done && stream->status >= 200) stream->head_done = true;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && stream->head_done) stream->ended = true;
  stream->signal.notify();
  return 0;
}

int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                  void*) {
  auto* stream = stream_of(session, id);
  if (stream == nullptr) {
    nghttp2_session_consume_connection(session, len);
    return 0;
  }
  stream->data.append(reinterpret_cast<const char*>(data), len);
  stream->saw_data = true;
  stream->signal.notify();
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user_data) {
  auto& core = core_of(user_data);
  const auto found = core.streams.find(id);
  if (found == core.streams.end()) return 0;
  auto& stream = *found->second;
  stream.closed = true;
  if (code != NGHTTP2_NO_ERROR) {
    stream.fail(core.refused(code));
  } else if (!stream.head_done) {
    stream.fail(core.goaway_code ? core.refused(code)
                                 : Failure{FailureKind::Protocol, Error("the stream ended before a response head")});
  } else {
    stream.ended = true;
    stream.signal.notify();
  }
  core.streams.erase(found);
  return 0;
}

// Hands nghttp2 the request body as it comes; waits (deferred) while none is there.
ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Http2StreamState*>(source->ptr);
  const std::size_t n = std::min(length, stream.body.size());
  std::copy_n(stream.body.data(), n, buf);
  stream.body.erase(0, n);
  if (stream.body.empty()) {
    stream.signal.notify();
    if (stream.body_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      stream.body_deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

nghttp2_session* new_session(Http2Core& core) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // The window opens as the caller takes the body, not as it arrives.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session* session = nullptr;
  const int created = nghttp2_session_client_new2(&session, callbacks, &core, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) throw std::bad_alloc();
  const std::array<nghttp2_settings_entry, 2> settings = {
      {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return session;
}

Awaitable<void> write_frames(std::shared_ptr<Http2Core> core) {
  auto wakes = *core->writer.receiver;
  for (;;) {
    wakes.borrow_and_update();
    std::string out;
    {
      std::lock_guard lock(core->mutex);
      if (core->failure) co_return;
      for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(core->session, &data);
        if (n < 0) {
          core->fail_all({FailureKind::Protocol, Error(fmt::format("HTTP/2: {}", nghttp2_strerror(int(n))))});
          co_return;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
    }
    if (!out.empty()) {
      if (auto written = co_await core->stream->write_all(out); !written) {
        std::lock_guard lock(core->mutex);
        core->fail_all({FailureKind::Io, std::move(written.error()).with_context("HTTP/2 send")});
        co_return;
      }
      continue;
    }
    const bool open = co_await wakes.changed();
    if (!open) co_return;
  }
}

Awaitable<void> read_frames(std::shared_ptr<Http2Core> core) {
  std::vector<char> buffer(kFrameReadSize);
  for (;;) {
    auto got = co_await core->stream->read_some(buffer);
    std::lock_guard lock(core->mutex);
    if (!got || *got == 0) {
      Error error = got ? Error("the server closed the connection") : std::move(got.error());
      if (core->goaway_code) error = std::move(error).with_context("after GOAWAY " + code_text(*core->goaway_code));
      core->fail_all({FailureKind::Io, std::move(error).with_context("HTTP/2 receive")});
      co_return;
    }
    const ssize_t used =
        nghttp2_session_mem_recv(core->session, reinterpret_cast<const std::uint8_t*>(buffer.data()), *got);
    if (used < 0) {
      core->fail_all({FailureKind::Protocol, Error(fmt::format("malformed HTTP/2: {}", nghttp2_strerror(int(used))))});
      co_return;
    }
    core->wake_writer();
  }
}

nghttp2_nv name_value(std::string_view name, std::string_view value) {
  return nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                    const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Http2Exchange::Http2Exchange(std::shared_ptr<Http2Core> core, std::shared_ptr<Http2StreamState> stream)
    : core_(std::move(core)), stream_(std::move(stream)) {}

Http2Exchange::~Http2Exchange() {
  std::lock_guard lock(core_->mutex);
  // What arrived unread still counts against the connection's window.
  if (!stream_->data.empty()) nghttp2_session_consume_connection(core_->session, stream_->data.size());
  if (stream_->closed || core_->failure) return;
  nghttp2_submit_rst_stream(core_->session, NGHTTP2_FLAG_NONE, stream_->id, NGHTTP2_CANCEL);
  core_->wake_writer();
}

Result<void> Http2Exchange::send_body(std::string bytes, bool end) {
  std::lock_guard lock(core_->mutex);
  if (stream_->failure) return std::unexpected(stream_->failure->error);
  stream_->body += bytes;
  stream_->body_end = end;
  if (stream_->body_deferred) {
    stream_->body_deferred = false;
    nghttp2_session_resume_data(core_->session, stream_->id);
  }
  core_->wake_writer();
  return {};
}

Awaitable<Result<void>> Http2Exchange::body_drained() {
  for (;;) {
    auto wakes = *stream_->signal.receiver;
    wakes.borrow_and_update();
    {
      std::lock_guard lock(core_->mutex);
      if (stream_->failure) co_return std::unexpected(stream_->failure->error);
      if (stream_->body.empty() || stream_->closed) co_return Result<void>{};
    }
    co_await wakes.changed();
  }
}

Awaitable<Result<void>> Http2Exchange::head() {
  for (;;) {
    auto wakes = *stream_->signal.receiver;
    wakes.borrow_and_update();
    {
      std::lock_guard lock(core_->mutex);
      if (stream_->head_done) co_return Result<void>{};
      if (stream_->failure) co_return std::unexpected(stream_->failure->error);
    }
    co_await wakes.changed();
  }
}

FailureKind Http2Exchange::failure_kind() const {
  std::lock_guard lock(core_->mutex);
  return stream_->failure ? stream_->failure->kind : FailureKind::Io;
}

unsigned Http2Exchange::status() const { return stream_->status; }

const std::vector<Header>& Http2Exchange::headers() const { return stream_->headers; }

std::optional<std::uint64_t> Http2Exchange::content_length() const { return stream_->content_length; }

bool Http2Exchange::ended_at_head() const {
  std::lock_guard lock(core_->mutex);
  return stream_->ended && stream_->data.empty() && !stream_->saw_data;
}

Awaitable<Result<std::optional<std::string>>> Http2Exchange::next_data() {
  for (;;) {
    auto wakes = *stream_->signal.receiver;
    wakes.borrow_and_update();
    {
      std::lock_guard lock(core_->mutex);
      if (!stream_->data.empty()) {
        std::string data = std::exchange(stream_->data, {});
        if (stream_->closed) {
          nghttp2_session_consume_connection(core_->session, data.size());
        } else {
          nghttp2_session_consume(core_->session, stream_->id, data.size());
        }
        core_->wake_writer();
        co_return std::optional<std::string>(std::move(data));
      }
      if (stream_->failure) co_return std::unexpected(stream_->failure->error);
      if (stream_->ended) co_return std::optional<std::string>();
    }
    co_await wakes.changed();
  }
}

std::shared_ptr<Http2Connection> Http2Connection::start(std::unique_ptr<Stream> stream,
                                                        const boost::asio::any_io_executor& executor) {
  auto core = std::make_shared<Http2Core>();
  core->info = stream->info();
  core->stream = std::move(stream);
  core->session = new_session(*core);
  // One strand for the reader and the writer, which share the stream.
  const auto strand = async::strand_on(executor);
  async::spawn_on_strand(strand, core->token, "http2 reader", read_frames(core));
  async::spawn_on_strand(strand, core->token, "http2 writer", write_frames(core));
  return std::make_shared<Http2Connection>(std::move(core));
}

Http2Connection::~Http2Connection() {
  std::lock_guard lock(core_->mutex);
  core_->fail_all({FailureKind::Io, Error("the HTTP/2 connection was closed")});
}

bool Http2Connection::usable() const {
  std::lock_guard lock(core_->mutex);
  return !core_->failure && !core_->goaway_code && !core_->poisoned->load() &&
         nghttp2_session_check_request_allowed(core_->session) != 0;
}

bool Http2Connection::idle() const {
  std::lock_guard lock(core_->mutex);
  return core_->streams.empty();
}

ConnectionInfo Http2Connection::info() const { return core_->info; }

const std::shared_ptr<std::atomic<bool>>& Http2Connection::poisoned() const { return core_->poisoned; }

std::expected<std::unique_ptr<Http2Exchange>, Failure> Http2Connection::open(const Http2RequestHead& head,
                                                                             bool body_follows) {
  std::vector<std::string> names;  // lower-cased, alive until submitted
  names.reserve(head.headers.size());
  std::vector<nghttp2_nv> fields = {name_value(":method", head.method), name_value(":scheme", head.scheme),
                                    name_value(":authority", head.authority), name_value(":path", head.path)};
  for (const auto& header : head.headers) {
    names.push_back(ascii_lower(header.name));
    const std::string& name = names.back();
    if (std::ranges::find(kConnectionSpecific, name) != kConnectionSpecific.end()) continue;
    if (name == "te" && header.value != "trailers") continue;
    fields.push_back(name_value(name, header.value));
  }
  const std::string length = head.content_length ? std::to_string(*head.content_length) : std::string();
  if (head.content_length) fields.push_back(name_value("content-length", length));

  auto stream = std::make_shared<Http2StreamState>();
  stream->body_end = !body_follows;
  nghttp2_data_provider body{};
  body.source.ptr = stream.get();
  body.read_callback = read_body;
  std::lock_guard lock(core_->mutex);
  if (core_->failure) return std::unexpected(*core_->failure);
  const std::int32_t id = nghttp2_submit_request(core_->session, nullptr, fields.data(), fields.size(),
                                                 body_follows ? &body : nullptr, stream.get());
  if (id < 0) {
    return std::unexpected(Failure{FailureKind::Io, Error(fmt::format("HTTP/2 request: {}", nghttp2_strerror(id)))});
  }
  stream->id = id;
  core_->streams.emplace(id, stream);
  core_->wake_writer();
  return std::make_unique<Http2Exchange>(core_, std::move(stream));
}

}  // namespace kelvo::platform::http::detail
