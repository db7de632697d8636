/*
 * Reads the metrics FIFO chunk by chunk and adds the device counts it finds to the throttle
 * registry. read_lines passes each chunk to a LineSplitter, which joins the pieces into whole
 * lines under the length cap; its DeviceFeed decodes each line and lets through the devices within
 * the limits. Both objects live in the coroutine's frame, so the half-read line and the set of
 * known devices last for one run of the reader.
 */
#include "shim/vm/metrics/gs_metrics.hpp"

#include <array>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/redirect_error.hpp>

#include "platform/async/timeout.hpp"
#include "platform/error/os_error.hpp"
#include "platform/log/logger.hpp"
#include "shared-types/unicode.hpp"
#include "shim/vm/metrics/device_metrics.hpp"

namespace kelvo::shim::vm::metrics {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "kelvo_sandbox_shim::vm::gs_metrics";
constexpr std::size_t kReadBufferBytes = 8 * 1024;

// Hands each line's device counts to the registry, admitting only the first
// kMaxDevices device keys of at most kMaxDeviceKeyBytes each.
class DeviceFeed {
 public:
  explicit DeviceFeed(throttle::ThrottleRegistry& registry) : registry_(registry) {}

  void add_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // This also takes off Unicode white space such as U+00A0, which the JSON parser would refuse.
    line = shared_types::trim_white_space(line);
    if (line.empty()) return;
    const auto devices = device_throttling(line);
    if (!devices) {
      // The monitor's output is not ours to echo into the log.
      platform::log::warn(kLogTarget, "gs_metrics: ignoring unparseable metrics line");
      return;
    }
    for (const auto& [key, counts] : *devices) {
      if (admit(key)) registry_.add_device(key, counts);
    }
  }

 private:
  bool admit(const std::string& key) {
    // Known keys pass before the limits are checked, so a device admitted earlier still counts
    // once the set is full.
    if (known_.contains(key)) return true;
    if (key.size() <= kMaxDeviceKeyBytes && known_.size() < kMaxDevices) {
      known_.insert(key);
      return true;
    }
    if (!refused_) {
      platform::log::warn(kLogTarget,
                          "gs_metrics: ignoring devices beyond the first {} or with names longer than {} bytes",
                          kMaxDevices, kMaxDeviceKeyBytes);
      refused_ = true;
    }
    return false;
  }

  throttle::ThrottleRegistry& registry_;
  std::set<std::string> known_;
  bool refused_ = false;
};

// Splits what the FIFO delivers into lines, dropping those that grow past kMaxLineBytes.
class LineSplitter {
 public:
  explicit LineSplitter(throttle::ThrottleRegistry& registry) : devices_(registry) {}

  void feed(std::string_view chunk) {
    for (;;) {
      const auto newline = chunk.find('\n');
      // Without a newline, substr takes the whole rest. A chunk "1]}\n{" completes the pending
      // line with "1]}" and leaves "{" waiting for the next chunk.
      append(chunk.substr(0, newline));
      if (newline == std::string_view::npos) return;
      end_line();
      chunk.remove_prefix(newline + 1);
    }
  }

  // The last line may come without its newline.
  void end_line() {
    if (!overlong_ && !line_.empty()) devices_.add_line(line_);
    line_.clear();
    overlong_ = false;
  }

 private:
  void append(std::string_view piece) {
    // The rest of an overlong line is discarded until end_line resets the flag, so each such line
    // warns once.
    if (overlong_) return;
    if (line_.size() + piece.size() <= kMaxLineBytes) {
      line_.append(piece);
      return;
    }
    platform::log::warn(kLogTarget, "gs_metrics: dropping a metrics line longer than {} bytes", kMaxLineBytes);
    overlong_ = true;
    line_.clear();
    // clear alone would keep the capacity, which may have grown to nearly 1 MiB.
    line_.shrink_to_fit();
  }

  DeviceFeed devices_;
  std::string line_;
  bool overlong_ = false;
};

platform::Awaitable<void> read_lines(asio::posix::stream_descriptor& fifo, throttle::ThrottleRegistry& registry) {
  std::array<char, kReadBufferBytes> buffer;
  LineSplitter lines(registry);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t size =
        co_await fifo.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // A stop drops the half-read line, while the end of the stream below still delivers it.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::eof) {
      lines.end_line();
      co_return;
    }
    if (ec) {
      platform::log::warn(kLogTarget, "gs_metrics: read failed, throttle reporting for devices stops: {}",
                          platform::os_error_text(ec));
      co_return;
    }
    lines.feed(std::string_view(buffer.data(), size));
  }
}

}  // namespace

platform::Awaitable<void> read_metrics_fifo(asio::posix::stream_descriptor fifo,
                                            std::shared_ptr<throttle::ThrottleRegistry> registry,
                                            platform::async::CancellationToken stop) {
  // The descriptor and the registry pointer are parameters held by this coroutine, so the
  // references read_lines takes stay valid while it is awaited.
  co_await platform::async::until_cancelled(stop, read_lines(fifo, *registry));
}

}  // namespace kelvo::shim::vm::metrics
