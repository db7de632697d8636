#include "shim/entry/fifo_logger.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/fs/sigpipe.hpp"
#include "platform/log/record_text.hpp"
#include "shared-types/json_string.hpp"
#include "shared-types/quoted.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shared-types/unicode.hpp"
#include "shared-types/utc_time.hpp"

namespace kelvo::shim::entry {

namespace {

namespace log = platform::log;
using platform::Error;
using platform::Result;
using platform::fs::SigpipeHeld;
using platform::fs::UniqueFd;

constexpr std::string_view kLogStream = "kelvo-sandbox-shim";
// Below the 4,096 bytes a FIFO takes in one piece, so a line is written whole or not at all.
constexpr std::size_t kMaxLineBytes = 4000;
constexpr std::size_t kFirstMessageLimit = 2000;

// The log's own level names, in the lower case these formats use.
std::string lower_level_name(log::Level level) {
  std::string name(log::level_name(level));
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// "2024-01-02T03:04:05" in UTC and the nanoseconds within that second.
std::pair<std::string, long long> utc_seconds(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto nanos = time - floor<seconds>(time);
  return {shared_types::utc_seconds_text(time), duration_cast<nanoseconds>(nanos).count()};
}

// The record's spans and fields as members to put before "msg": they are
// kept whole when the message is cut.
std::string json_context(const log::Record& record) {
  std::string members;
  if (const auto spans = log::span_path(record.span); !spans.empty()) {
    members += ",\"spans\":" + shared_types::json_quoted(spans);
  }
  if (!record.fields.empty()) {
    members += ",\"fields\":{";
    for (const auto& field : record.fields) {
      if (members.back() != '{') members += ',';
      members += shared_types::json_quoted(field.name) + ":" + shared_types::json_quoted(field.value);
    }
    members += '}';
  }
  return members;
}

std::string json_line(const log::Record& record, std::string_view sandbox_id_json) {
  const auto [seconds, nanos] = utc_seconds(record.time);
  const std::string head =
      fmt::format(R"({{"timestamp":"{}.{:03}Z","level":"{}","logstream":"{}","sandbox_id":{}{})", seconds,
                  nanos / 1'000'000, lower_level_name(record.level), kLogStream, sandbox_id_json,
                  json_context(record));
  std::string line = fmt::format("{},\"msg\":{}}}\n", head, shared_types::json_quoted(record.message));
  if (line.size() <= kMaxLineBytes) return line;
  for (std::size_t limit = kFirstMessageLimit;; limit /= 2) {
    line = fmt::format("{},\"truncated\":true,\"original_bytes\":{},\"msg\":{}}}\n", head, record.message.size(),
                       shared_types::json_quoted(shared_types::utf8_prefix(record.message, {.max_bytes = limit})));
    if (line.size() <= kMaxLineBytes || limit == 0) return line;
  }
}

// A value of containerd's text records: bare when it is a plain word,
// otherwise quoted and escaped so that it cannot end its record early or
// forge another.
std::string text_value(std::string_view value) {
  const bool bare = !value.empty() && std::ranges::all_of(value, [](unsigned char c) {
    return std::isalnum(c) || std::string_view("-._/@^+").find(static_cast<char>(c)) != std::string_view::npos;
  });
  return bare ? std::string(value) : shared_types::json_quoted(value);
}

std::string text_line(const log::Record& record) {
  const auto [seconds, nanos] = utc_seconds(record.time);
  std::string line = fmt::format("time=\"{}.{:09}+00:00\" level={} msg={}", seconds, nanos,
                                 lower_level_name(record.level), shared_types::json_quoted(record.message));
  if (const auto spans = log::span_path(record.span); !spans.empty()) line += " spans=" + text_value(spans);
  for (const auto& field : record.fields) line += " " + text_value(field.name) + "=" + text_value(field.value);
  return line + "\n\n";
}

// The one installation per process; later attempts fail.
Result<void> install(std::shared_ptr<log::Sink> sink) {
  static std::atomic_flag installed;
  if (installed.test_and_set()) return std::unexpected(Error("a logger is already installed"));
  log::set_sinks({std::move(sink)});
  return {};
}

void set_max_level(bool debug) { log::set_filter(log::Filter(max_level(std::getenv(kLogFilterVariable), debug))); }

Result<void> install_json(bool debug, std::string_view id, const std::filesystem::path& log_fifo) {
  auto logger = FifoLogger::open(log_fifo, id);
  if (!logger) return std::unexpected(std::move(logger.error()));
  set_max_level(debug);
  return install(std::move(*logger));
}

Result<UniqueFd> open_fifo(const std::filesystem::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd) return std::unexpected(Error::from_errno("open " + shared_types::quoted(path.native()), errno));
  return fd;
}

}  // namespace

log::LevelFilter max_level(const char* filter_value, bool debug) {
  const auto named = filter_value == nullptr ? std::nullopt : log::parse_level_filter(filter_value);
  const log::LevelFilter level = named.value_or(log::LevelFilter::Info);
  return debug ? std::max(level, log::LevelFilter::Debug) : level;
}

void init_fifo_logger(bool json_logging, bool debug, std::string_view id, const std::filesystem::path& log_fifo) {
  if (json_logging) {
    auto installed = install_json(debug, id, log_fifo);
    if (installed) return;
    fmt::print(stderr, "shim fifo logger init failed: {}\n", installed.error().to_string());
  }
  auto text = TextFifoLogger::open(log_fifo);
  if (!text) return;
  set_max_level(debug);
  (void)install(std::move(*text));
}

void FifoFile::write_line(std::string_view line) {
  SigpipeHeld held;
  const std::lock_guard lock(mutex_);
  if (auto written = platform::fs::write_all(fd_.get(), line); !written) held.write_failed(written.error().os_errno());
}

Result<std::shared_ptr<FifoLogger>> FifoLogger::open(const std::filesystem::path& path, std::string_view id) {
  // Without O_CREAT: the FIFO is containerd's.
  auto fd = open_fifo(path, O_RDWR);
  if (!fd) return std::unexpected(std::move(fd.error()));
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(Error::from_errno("set O_NONBLOCK on " + shared_types::quoted(path.native()), errno));
  }
  return std::make_shared<FifoLogger>(std::move(*fd), id);
}

FifoLogger::FifoLogger(UniqueFd fd, std::string_view id) : file_(std::move(fd)) {
  auto sandbox_id = shared_types::SandboxId::parse(std::string(id));
  sandbox_id_json_ = shared_types::json_quoted(sandbox_id ? sandbox_id->short_id() : id);
}

void FifoLogger::write(const log::Record& record) {
  // The line is built before the lock is taken and the lock is scoped, so a
  // throw loses this record only and never silences the logger.
  try {
    file_.write_line(json_line(record, sandbox_id_json_));
  } catch (...) {
  }
}

Result<std::shared_ptr<TextFifoLogger>> TextFifoLogger::open(const std::filesystem::path& path) {
  // Non-blocking: the open fails at once without a reader instead of hanging
  // the start-up, and a full FIFO drops lines instead of stalling every
  // thread that logs.
  auto fd = open_fifo(path, O_WRONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::make_shared<TextFifoLogger>(std::move(*fd));
}

void TextFifoLogger::write(const log::Record& record) {
  // As in FifoLogger::write.
  try {
    file_.write_line(text_line(record));
  } catch (...) {
  }
}

}  // namespace kelvo::shim::entry
