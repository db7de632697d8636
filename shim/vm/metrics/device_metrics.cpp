#include "shim/vm/metrics/device_metrics.hpp"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace kelvo::shim::vm::gs_metrics {

namespace {

using Json = nlohmann::json;

// The two counters a device record carries, in the order of its array form.
using FieldNames = std::array<std::string_view, 2>;
constexpr FieldNames kNetFields = {"rx_rate_limiter_throttled", "tx_rate_limiter_throttled"};
constexpr FieldNames kBlockFields = {"rate_limiter_throttled_events", "io_engine_throttled_events"};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// One device record being decoded: an object with fields by name or an array
// of at most two numbers.
struct DeviceRecord {
  explicit DeviceRecord(const FieldNames* names) : fields(names) {}

  const FieldNames* fields;
  bool is_array = false;
  bool valid = true;
  std::array<std::uint64_t, 2> counts{};
  std::array<bool, 2> seen{};
  std::size_t element = 0;           // next array element
  std::optional<std::size_t> field;  // the object field whose value comes next, when it is one of ours
};

// Streams the line through nlohmann's SAX interface, so that a record's
// repeated field is seen (its DOM keeps only the last one).
class LineHandler final : public nlohmann::json_sax<Json> {
 public:
  struct Decoded {
    const FieldNames* fields;
    std::optional<std::array<std::uint64_t, 2>> counts;  // nullopt: malformed
  };
  // By member name: a later member of the same name replaces an earlier one.
  const std::map<std::string, Decoded>& records() const { return records_; }

  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool) override { return scalar(std::nullopt); }
  // nlohmann reports every literal written with a minus sign here, "-0"
  // included, and every other integer as unsigned: none of these is a counter.
  bool number_integer(number_integer_t) override { return scalar(std::nullopt); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt); }
  bool string(string_t&) override { return scalar(std::nullopt); }
  bool binary(binary_t&) override { return scalar(std::nullopt); }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ == 1) {
      member_ = name;
      record_.reset();
      const FieldNames* fields = name.starts_with("net_")     ? &kNetFields
                                 : name.starts_with("block_") ? &kBlockFields
                                                              : nullptr;
      if (fields != nullptr) record_.emplace(fields);
    } else if (depth_ == 2 && record_) {
      record_->field.reset();
      for (std::size_t i = 0; i < 2; ++i) {
        if (name != (*record_->fields)[i]) continue;
        if (record_->seen[i]) record_->valid = false;
        record_->seen[i] = true;
        record_->field = i;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A number that fits an unsigned 64-bit counter, or nullopt for any other value.
  bool scalar(std::optional<std::uint64_t> value) {
    if (depth_ == 0) return false;  // the line is not an object
    if (depth_ == 1) {
      if (record_) finish(false);
      return true;
    }
    if (depth_ == 2 && record_) take(value);
    return true;
  }

  // Puts a value at depth 2 into the record being decoded.
  void take(std::optional<std::uint64_t> value) {
    auto& record = *record_;
    if (record.is_array) {
      if (!value || record.element >= 2) record.valid = false;
      if (record.valid) record.counts[record.element] = *value;
      ++record.element;
    } else if (record.field) {
      if (!value) record.valid = false;
      if (record.valid) record.counts[*record.field] = *value;
    }
  }

  bool open(bool array) {
    if (depth_ == 0 && array) return false;
    if (depth_ == 1 && record_) record_->is_array = array;
    if (depth_ == 2 && record_) take(std::nullopt);  // a container is never a counter
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1 && record_) finish(true);
    return true;
  }

  void finish(bool decoded) {
    const bool valid = decoded && record_->valid;
    records_.insert_or_assign(member_, Decoded{record_->fields, valid ? std::optional(record_->counts) : std::nullopt});
    record_.reset();
  }

  std::size_t depth_ = 0;
  std::string member_;
  std::optional<DeviceRecord> record_;
  std::map<std::string, Decoded> records_;
};

}  // namespace

std::optional<std::map<std::string, throttle::DeviceThrottleCounters>> device_throttling(std::string_view line) {
  // nlohmann skips a leading byte-order mark, which is not JSON.
  if (line.starts_with(kByteOrderMark)) return std::nullopt;
  LineHandler handler;
  if (!Json::sax_parse(line, &handler)) return std::nullopt;
  std::map<std::string, throttle::DeviceThrottleCounters> devices;
  for (const auto& [name, record] : handler.records()) {
    if (!record.counts || *record.counts == std::array<std::uint64_t, 2>{}) continue;
    const auto [first, second] = *record.counts;
    throttle::DeviceThrottleCounters counters;
    if (record.fields == &kNetFields) {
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

}  // namespace kelvo::shim::vm::gs_metrics
