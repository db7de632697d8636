#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/throughput.hpp"
#include "sdk/qiz-forgix-types/system_time.hpp"

namespace qiz::forgix::runtime::client::http::body::minimum_throughput {

// What happened in a bin, in increasing precedence.
enum class BinLabel : std::uint8_t { Empty, NoPolling, Pending, TransferredBytes };

struct Bin {
  BinLabel label = BinLabel::Empty;
  std::uint64_t bytes = 0;

  friend bool operator==(const Bin&, const Bin&) = default;
  friend std::string debug_text(const Bin& bin);
};

// Ten bins, oldest first; the slots from `length` on are Empty.
struct LogBuffer {
  static constexpr std::size_t kBins = 10;
  std::array<Bin, kBins> entries{};
  std::size_t length = 0;

  friend bool operator==(const LogBuffer&, const LogBuffer&) = default;
  friend std::string debug_text(const LogBuffer& buffer);
};

// A report on the window: not enough to tell, no bytes while the body was
// mostly not polled, no bytes while it mostly had nothing ready, bytes moved,
// or the body is complete.
struct ThroughputVerdict {
  struct Undecided {};
  struct MostlyNotPolled {};
  struct MostlyPending {};
  struct Complete {};
  std::variant<Undecided, MostlyNotPolled, MostlyPending, Throughput, Complete> value;

  friend std::string debug_text(const ThroughputVerdict& verdict);
};

// The width of one bin: a tenth of `check_window`.
types::Duration bin_resolution(types::Duration check_window);

// The throughput of one body over a sliding window of ten bins of
// `resolution` each, ending at `current_tail`.
class ThroughputLogs {
 public:
  ThroughputLogs(types::Duration resolution, types::SystemTime now);

  void push_pending(types::SystemTime now);
  void push_bytes_transferred(types::SystemTime now, std::uint64_t bytes);
  // True for the first call only.
  bool mark_complete();
  ThroughputVerdict report(types::SystemTime now);

  types::Duration resolution() const { return resolution_; }
  types::SystemTime current_tail() const { return current_tail_; }
  const LogBuffer& buffer() const { return buffer_; }

  friend std::string debug_text(const ThroughputLogs& logs);

 private:
  // Opens a fresh bin for every resolution that ended at or before `now`.
  void catch_up(types::SystemTime now);
  // Settles the open bins that saw nothing as not polled.
  void fill_gaps();
  Bin& newest();

  types::Duration resolution_;
  types::SystemTime current_tail_;
  LogBuffer buffer_;
  bool stream_complete_ = false;
};

// The request body's logs, shared by the body that writes them and the
// upload check that reads them; each record or report holds the lock.
struct UploadThroughput {
  struct Shared {
    Shared(types::Duration resolution, types::SystemTime now) : logs(resolution, now) {}
    std::mutex mutex;
    ThroughputLogs logs;
  };
  std::shared_ptr<Shared> logs;

  friend std::string debug_text(const UploadThroughput& upload);
};

}  // namespace qiz::forgix::runtime::client::http::body::minimum_throughput
