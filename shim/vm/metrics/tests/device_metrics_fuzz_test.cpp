// Any bytes as one metrics line: the VM monitor that writes them runs under
// the sandbox's uid. The decoder must not crash, must refuse exactly what is
// not one JSON object within the strict reader's depth limit, and must count
// what an independent reading of the same line (nlohmann's DOM, duplicate
// fields and depth noted on the way) counts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/strict.hpp"
#include "shim/vm/metrics/device_metrics.hpp"

namespace {

using Json = nlohmann::json;
using kelvo::shim::throttle::DeviceThrottleCounters;
using Devices = std::map<std::string, DeviceThrottleCounters>;

struct Fields {
  const char* first;
  const char* second;
  bool net;
};
constexpr Fields kNet{"rx_rate_limiter_throttled", "tx_rate_limiter_throttled", true};
constexpr Fields kBlock{"rate_limiter_throttled_events", "io_engine_throttled_events", false};

const Fields* fields_of(std::string_view name) {
  if (name.starts_with("net_")) return &kNet;
  if (name.starts_with("block_")) return &kBlock;
  return nullptr;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "device_metrics_fuzz_test: %s\n", what);
  std::abort();
}

// One counter of a record: a JSON integer from 0 to 2^64 - 1 written without a sign.
std::optional<std::uint64_t> counter(const Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

std::optional<DeviceThrottleCounters> decode(const Json& value, const Fields& fields) {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  if (value.is_array()) {
    if (value.size() > 2) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const auto count = counter(value[i]);
      if (!count) return std::nullopt;
      (i == 0 ? first : second) = *count;
    }
  } else if (value.is_object()) {
    for (const auto& [name, slot] : {std::pair{fields.first, &first}, std::pair{fields.second, &second}}) {
      const auto it = value.find(name);
      if (it == value.end()) continue;
      const auto count = counter(*it);
      if (!count) return std::nullopt;
      *slot = *count;
    }
  } else {
    return std::nullopt;
  }
  DeviceThrottleCounters counters;
  if (fields.net) {
    counters.rx_throttled = first;
    counters.tx_throttled = second;
  } else {
    counters.rate_limiter_throttled = first;
    counters.io_engine_throttled = second;
  }
  return counters;
}

// What the line should yield, or nullopt when it is not one JSON object.
std::optional<Devices> expected(std::string_view line) {
  // The DOM keeps only the last of two fields with one name, so the parse
  // notes which top-level members hold a record whose counter field repeats.
  std::map<std::string, bool> repeats;  // by member; the last member of a name decides
  std::string member;
  std::set<std::string> seen;
  bool too_deep = false;
  const Json::parser_callback_t note = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // `depth` counts the containers already open.
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= kelvo::platform::json::Limits().max_depth) too_deep = true;
    if (event == Json::parse_event_t::key && depth == 1) {
      member = parsed.get<std::string>();
      repeats[member] = false;
    } else if (event == Json::parse_event_t::object_start && depth == 1) {
      seen.clear();
    } else if (event == Json::parse_event_t::key && depth == 2) {
      const Fields* fields = fields_of(member);
      const auto name = parsed.get<std::string>();
      if (fields != nullptr && (name == fields->first || name == fields->second) && !seen.insert(name).second) {
        repeats[member] = true;
      }
    }
    return true;
  };
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // nlohmann would skip it; JSON has none
  const Json document = Json::parse(line, note, false);
  if (document.is_discarded() || too_deep || !document.is_object()) return std::nullopt;
  Devices devices;
  for (const auto& [name, value] : document.items()) {
    const Fields* fields = fields_of(name);
    if (fields == nullptr || repeats[name]) continue;
    const auto counters = decode(value, *fields);
    if (!counters) continue;
    if (counters->rx_throttled == 0 && counters->tx_throttled == 0 && counters->rate_limiter_throttled == 0 &&
        counters->io_engine_throttled == 0) {
      continue;
    }
    devices.emplace(name, *counters);
  }
  return devices;
}

bool same(const DeviceThrottleCounters& a, const DeviceThrottleCounters& b) {
  return a.rx_throttled == b.rx_throttled && a.tx_throttled == b.tx_throttled &&
         a.rate_limiter_throttled == b.rate_limiter_throttled && a.io_engine_throttled == b.io_engine_throttled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto devices = kelvo::shim::vm::metrics::device_throttling(line);
  const auto oracle = expected(line);
  if (devices.has_value() != oracle.has_value()) fail("accepted and refused lines differ");
  if (!devices) return 0;
  if (devices->size() != oracle->size()) fail("device sets differ");
  for (const auto& [name, counts] : *devices) {
    const auto it = oracle->find(name);
    if (it == oracle->end()) fail("a device the line does not count");
    if (!same(counts, it->second)) fail("counters differ");
  }
  return 0;
}
