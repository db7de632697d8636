#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qiz::runtime::user_agent::metrics {

// The catalogue's ids run from 0 to kBusinessMetricCount - 1 in one fixed
// order; the short text of an id depends only on its position.
inline constexpr std::size_t kBusinessMetricCount = 98;

// One SDK feature a request used, by catalogue id.
struct BusinessMetric {
  std::uint8_t id;
  friend constexpr bool operator==(BusinessMetric, BusinessMetric) = default;
};

// The short texts by id, built on first use (once even when threads race)
// and only read afterwards.
std::span<const std::string> feature_id_to_metric_value();

// The metrics of one request, in the order they were added.
struct BusinessMetrics {
  std::vector<BusinessMetric> items;

  // "m/" and the short texts joined by ",", cut at a comma to at most
  // 1024 bytes of short texts.
  std::string render() const;
  friend bool operator==(const BusinessMetrics&, const BusinessMetrics&) = default;
  friend std::string debug_text(const BusinessMetrics& metrics);
};

// The joined short texts as the rendering cuts them.
std::string cut_metric_text(std::string joined);

}  // namespace qiz::runtime::user_agent::metrics
