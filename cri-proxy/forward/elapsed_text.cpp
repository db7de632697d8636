#include "cri-proxy/forward/elapsed_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace kelvo::cri_proxy::forward {

namespace {

// `whole`, then the fraction as `digits` digits without trailing zeros, then `unit`.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
  std::string text = fmt::format("{}", whole);
  if (fraction != 0) {
    std::string decimals = fmt::format("{:0{}}", fraction, digits);
    decimals.erase(decimals.find_last_not_of('0') + 1);
    text += "." + decimals;
  }
  return text + std::string(unit);
}

}  // namespace

std::string elapsed_text(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return fmt::format("{}ns", ns);
}

}  // namespace kelvo::cri_proxy::forward
