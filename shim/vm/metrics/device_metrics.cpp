#include "shim/vm/metrics/device_metrics.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "platform/json/strict.hpp"

namespace kelvo::shim::vm::metrics {

namespace {

using platform::json::Json;

// The two counters a device record carries, in the order of its array form.
using FieldNames = std::array<std::string_view, 2>;
constexpr FieldNames kNetFields = {"rx_rate_limiter_throttled", "tx_rate_limiter_throttled"};
constexpr FieldNames kBlockFields = {"rate_limiter_throttled_events", "io_engine_throttled_events"};
using Counts = std::array<std::uint64_t, 2>;

const FieldNames* fields_of(std::string_view member) {
  if (member.starts_with("net_")) return &kNetFields;
  if (member.starts_with("block_")) return &kBlockFields;
  return nullptr;
}

// A counter is a JSON integer written without a sign; nlohmann reads every
// literal with a minus, "-0" included, as signed.
std::optional<std::uint64_t> counter(const Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// A device record: an array of at most two counters in field order, or an
// object with the counters by name among other members. nullopt: malformed.
std::optional<Counts> decode(const Json& record, const FieldNames& fields) {
  Counts counts{};
  if (record.is_array()) {
    if (record.size() > counts.size()) return std::nullopt;
    for (std::size_t i = 0; i < record.size(); ++i) {
      const auto count = counter(record[i]);
      if (!count) return std::nullopt;
      counts[i] = *count;
    }
    return counts;
  }
  if (!record.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto found = record.find(fields[i]);
    if (found == record.end()) continue;
    const auto count = counter(*found);
    if (!count) return std::nullopt;
    counts[i] = *count;
  }
  return counts;
}

// The device members whose record names one of its counters twice. The
// document keeps the last member of a name, so a later member of the same
// name clears what an earlier one spoiled.
std::set<std::string> spoiled_by_repeats(const std::vector<Json::json_pointer>& repeated) {
  std::set<std::string> spoiled;
  for (const auto& place : repeated) {
    const auto parent = place.parent_pointer();
    if (parent.empty()) {
      spoiled.erase(place.back());
      continue;
    }
    if (!parent.parent_pointer().empty()) continue;
    const FieldNames* fields = fields_of(parent.back());
    if (fields != nullptr && std::ranges::find(*fields, place.back()) != fields->end()) spoiled.insert(parent.back());
  }
  return spoiled;
}

}  // namespace

std::optional<std::map<std::string, throttle::DeviceThrottleCounters>> device_throttling(std::string_view line) {
  const auto parsed = platform::json::parse_noting_repeats(line);
  if (!parsed || !parsed->document.is_object()) return std::nullopt;
  const auto spoiled = spoiled_by_repeats(parsed->repeated);
  std::map<std::string, throttle::DeviceThrottleCounters> devices;
  for (const auto& [name, record] : parsed->document.items()) {
    const FieldNames* fields = fields_of(name);
    if (fields == nullptr || spoiled.contains(name)) continue;
    const auto counts = decode(record, *fields);
    if (!counts || *counts == Counts{}) continue;
    const auto [first, second] = *counts;
    throttle::DeviceThrottleCounters counters;
    if (fields == &kNetFields) {
      counters.rx_throttled = first;
      counters.tx_throttled = second;
    } else {
      counters.rate_limiter_throttled = first;
      counters.io_engine_throttled = second;
    }
    devices.emplace(name, counters);
  }
  return devices;
}

}  // namespace kelvo::shim::vm::metrics
