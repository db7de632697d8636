/*
 * Turns numeric feature ids into the short `m/` part of a user agent. The counter fills one table
 * of texts in id order, once; rendering looks ids up there, joins the texts with commas and has
 * the result cut to a size limit.
 */
#include "sdk/qiz-runtime/user_agent/business_metrics.hpp"

#include <array>
#include <mutex>

#include <fmt/format.h>

namespace qiz::runtime::user_agent::metrics {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
constexpr std::size_t kMaxMetricTextBytes = 1024;
// The counter would give this many texts; the catalogue takes the first ones.
constexpr std::size_t kMaxShortTexts = 350;
static_assert(kBusinessMetricCount <= kMaxShortTexts);

// Digits least significant first; each step renders, then counts up by one.
class ShortTextCounter {
 public:
  std::string next() {
    std::string text;
    for (auto digit = digits_.rbegin(); digit != digits_.rend(); ++digit) text += kAlphabet[*digit];
    increment();
    return text;
  }

 private:
  // A carry out of the last digit adds another digit at zero: count 63 gives "-", count 64 gives
  // "AA" and count 97, the last id, gives "Ah".
  void increment() {
    for (auto& digit : digits_) {
      if (++digit < kAlphabet.size()) return;
      digit = 0;
    }
    digits_.push_back(0);
  }

  std::vector<std::size_t> digits_{0};
};

}  // namespace

std::span<const std::string> feature_id_to_metric_value() {
  static std::once_flag built;
  static std::array<std::string, kBusinessMetricCount> texts;
  std::call_once(built, [] {
    ShortTextCounter counter;
    for (auto& text : texts) text = counter.next();
  });
  return texts;
}

std::string cut_metric_text(std::string joined) {
  if (joined.size() <= kMaxMetricTextBytes) return joined;
  // The cut drops the last comma within the limit and what follows it. A single overlong text has
  // no comma and is cut at the limit itself.
  const auto comma = joined.rfind(',', kMaxMetricTextBytes - 1);
  joined.resize(comma == std::string::npos ? kMaxMetricTextBytes : comma);
  return joined;
}

std::string BusinessMetrics::render() const {
  const auto texts = feature_id_to_metric_value();
  std::string joined;
  for (const BusinessMetric metric : items) {
    if (!joined.empty()) joined += ',';
    // The id is not range-checked here, so it must be below kBusinessMetricCount.
    joined += texts[metric.id];
  }
  return "m/" + cut_metric_text(std::move(joined));
}

std::string debug_text(const BusinessMetrics& metrics) {
  std::string ids;
  for (const BusinessMetric metric : metrics.items) ids += (ids.empty() ? "" : ", ") + std::to_string(metric.id);
  return "BusinessMetrics([" + ids + "])";
}

}  // namespace qiz::runtime::user_agent::metrics
