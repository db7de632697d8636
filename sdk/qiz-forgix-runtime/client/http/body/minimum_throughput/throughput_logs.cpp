#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/throughput_logs.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace qiz::forgix::runtime::client::http::body::minimum_throughput {

namespace {

// Wide enough for any instant or span in nanoseconds, and their products with bin counts.
__extension__ typedef __int128 Nanos;
constexpr Nanos kNanosPerSecond = 1'000'000'000;

Nanos nanos_of(types::SystemTime time) { return Nanos{time.seconds} * kNanosPerSecond + time.nanos; }
Nanos nanos_of(types::Duration span) { return Nanos{span.seconds} * kNanosPerSecond + span.nanos; }

// The latest instant the time type holds.
constexpr types::SystemTime kEndOfTime{std::numeric_limits<std::int64_t>::max(), 999'999'999};

types::SystemTime time_of(Nanos nanos) {
  if (nanos >= nanos_of(kEndOfTime)) return kEndOfTime;
  Nanos seconds = nanos / kNanosPerSecond;
  Nanos rest = nanos % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --seconds;
  }
  return {static_cast<std::int64_t>(seconds), static_cast<std::uint32_t>(rest)};
}

const char* label_name(BinLabel label) {
  switch (label) {
    case BinLabel::Empty:
      return "Empty";
    case BinLabel::NoPolling:
      return "NoPolling";
    case BinLabel::Pending:
      return "Pending";
    case BinLabel::TransferredBytes:
      break;
  }
  return "TransferredBytes";
}

}  // namespace

std::string debug_text(const Bin& bin) {
  return fmt::format("Bin {{ label: {}, bytes: {} }}", label_name(bin.label), bin.bytes);
}

std::string debug_text(const LogBuffer& buffer) {
  std::string entries;
  for (const auto& bin : buffer.entries) entries += (entries.empty() ? "" : ", ") + debug_text(bin);
  return fmt::format("LogBuffer {{ entries: [{}], length: {} }}", entries, buffer.length);
}

std::string debug_text(const ThroughputVerdict& verdict) {
  struct Render {
    std::string operator()(ThroughputVerdict::Undecided) const { return "Undecided"; }
    std::string operator()(ThroughputVerdict::MostlyNotPolled) const { return "MostlyNotPolled"; }
    std::string operator()(ThroughputVerdict::MostlyPending) const { return "MostlyPending"; }
    std::string operator()(const Throughput& throughput) const { return "Transferred(" + debug_text(throughput) + ")"; }
    std::string operator()(ThroughputVerdict::Complete) const { return "Complete"; }
  };
  return std::visit(Render{}, verdict.value);
}

std::string debug_text(const ThroughputLogs& logs) {
  return fmt::format("ThroughputLogs {{ resolution: {}, current_tail: {}, buffer: {}, stream_complete: {} }}",
                     types::duration_text(logs.resolution_), debug_text(logs.current_tail_), debug_text(logs.buffer_),
                     logs.stream_complete_);
}

std::string debug_text(const UploadThroughput& upload) {
  std::lock_guard lock(upload.logs->mutex);
  return "UploadThroughput { logs: " + debug_text(upload.logs->logs) + " }";
}

ThroughputLogs::ThroughputLogs(types::Duration resolution, types::SystemTime now)
    : resolution_(resolution), current_tail_(now) {}

// Counts the bins a gap spans instead of stepping through them: a wall clock
// that jumps years forward must not cost a pass per bin width.
void ThroughputLogs::catch_up(types::SystemTime now) {
  if (now < current_tail_) return;
  const Nanos width = std::max<Nanos>(nanos_of(resolution_), 1);
  const Nanos opened = (nanos_of(now) - nanos_of(current_tail_)) / width + 1;
  current_tail_ = time_of(nanos_of(current_tail_) + opened * width);

  constexpr std::size_t kBins = LogBuffer::kBins;
  if (opened >= static_cast<Nanos>(kBins)) {
    buffer_ = LogBuffer{};
    buffer_.length = kBins;
    return;
  }
  const auto added = static_cast<std::size_t>(opened);
  const std::size_t total = buffer_.length + added;
  if (total > kBins) {
    const std::size_t dropped = total - kBins;
    auto& entries = buffer_.entries;
    std::move(entries.begin() + static_cast<std::ptrdiff_t>(dropped), entries.end(), entries.begin());
    std::fill(entries.end() - static_cast<std::ptrdiff_t>(dropped), entries.end(), Bin{});
  }
  buffer_.length = std::min(total, kBins);
}

void ThroughputLogs::fill_gaps() {
  for (std::size_t i = 0; i < buffer_.length; ++i) {
    if (buffer_.entries[i].label == BinLabel::Empty) buffer_.entries[i] = {BinLabel::NoPolling, 0};
  }
}

Bin& ThroughputLogs::newest() {
  if (buffer_.length == 0) buffer_.length = 1;
  return buffer_.entries[buffer_.length - 1];
}

void ThroughputLogs::push_pending(types::SystemTime now) {
  catch_up(now);
  Bin& bin = newest();
  if (bin.label != BinLabel::TransferredBytes) bin.label = BinLabel::Pending;
  fill_gaps();
}

void ThroughputLogs::push_bytes_transferred(types::SystemTime now, std::uint64_t bytes) {
  catch_up(now);
  Bin& bin = newest();
  bin.label = BinLabel::TransferredBytes;
  bin.bytes += bytes;
  fill_gaps();
}

bool ThroughputLogs::mark_complete() { return !std::exchange(stream_complete_, true); }

ThroughputVerdict ThroughputLogs::report(types::SystemTime now) {
  if (stream_complete_) return {ThroughputVerdict::Complete{}};
  catch_up(now);
  fill_gaps();
  std::array<std::size_t, 4> counts{};
  for (const auto& bin : buffer_.entries) ++counts[static_cast<std::size_t>(bin.label)];
  if (counts[static_cast<std::size_t>(BinLabel::Empty)] != 0) return {ThroughputVerdict::Undecided{}};
  if (counts[static_cast<std::size_t>(BinLabel::TransferredBytes)] != 0) {
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < buffer_.length; ++i) bytes += buffer_.entries[i].bytes;
    const Nanos window = nanos_of(resolution_) * static_cast<Nanos>(LogBuffer::kBins);
    const types::Duration span{static_cast<std::uint64_t>(window / kNanosPerSecond),
                               static_cast<std::uint32_t>(window % kNanosPerSecond)};
    return {Throughput{bytes, span}};
  }
  if (counts[static_cast<std::size_t>(BinLabel::NoPolling)] >= 5) return {ThroughputVerdict::MostlyNotPolled{}};
  if (counts[static_cast<std::size_t>(BinLabel::Pending)] >= 5) return {ThroughputVerdict::MostlyPending{}};
  return {ThroughputVerdict::Undecided{}};
}

types::Duration bin_resolution(types::Duration check_window) {
  return types::Duration::from_chrono(check_window.saturating_nanoseconds() / LogBuffer::kBins);
}

}  // namespace qiz::forgix::runtime::client::http::body::minimum_throughput
