/*
 * Parses durations such as "1h30m" or "1.5s" into whole nanoseconds. parse_duration repeatedly
 * calls read_segment, which takes one number and unit off the front of the text, and adds up the
 * results. The arithmetic is in 128 bits with a check at each step, and the sum is clamped to 64
 * bits only at the end, so an overlong duration saturates while malformed text gives nothing.
 */
#include "registry/credential_provider/duration.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "shared-types/unicode.hpp"

namespace kelvo::registry::credential_provider {

namespace {

// Sums of segments can pass 2^64 before the cut; 128 bits hold any sum of
// in-range segments without wrapping, and overflow checks guard the rest.
__extension__ using Nanos = unsigned __int128;

constexpr std::uint64_t kSecond = 1'000'000'000;

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

// Two-byte (and the micro sign's three-byte) units first: "ms" before "m".
constexpr std::array kLongUnits = {Unit{"ns", 1}, Unit{"us", 1'000}, Unit{"\u00b5s", 1'000},
                                   Unit{"ms", 1'000'000}};
constexpr std::array kShortUnits = {Unit{"s", kSecond}, Unit{"m", 60 * kSecond}, Unit{"h", 3'600 * kSecond}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool add(Nanos& total, Nanos value) {
  // Compares with the room left, because total + value could itself wrap.
  if (value > std::numeric_limits<Nanos>::max() - total) return false;
  total += value;
  return true;
}

bool multiply(Nanos& value, Nanos by) {
  if (by != 0 && value > std::numeric_limits<Nanos>::max() / by) return false;
  value *= by;
  return true;
}

std::optional<Nanos> read_integer(std::string_view digits) {
  Nanos value = 0;
  for (const char c : digits) {
    if (!multiply(value, 10) || !add(value, static_cast<Nanos>(c - '0'))) return std::nullopt;
  }
  return value;
}

// Moves `rest` past the unit it recognises. Trying the long names first keeps "5ms" from being
// read as five minutes with a stray "s" behind it.
std::optional<std::uint64_t> read_unit(std::string_view& rest) {
  if (rest.size() >= 2) {
    for (const auto& unit : kLongUnits) {
      if (rest.starts_with(unit.name)) {
        rest.remove_prefix(unit.name.size());
        return unit.nanos;
      }
    }
  }
  for (const auto& unit : kShortUnits) {
    if (rest.starts_with(unit.name)) {
      rest.remove_prefix(unit.name.size());
      return unit.nanos;
    }
  }
  return std::nullopt;
}

// One number and its unit from the front of `rest`.
std::optional<Nanos> read_segment(std::string_view& rest) {
  // Dots are gathered along with digits, so "1.2.3s" arrives as the number 1.2.3 and fails on its
  // fraction "2.3".
  const auto end = std::find_if(rest.begin(), rest.end(), [](char c) { return !is_digit(c) && c != '.'; });
  const std::string_view number(rest.begin(), end);
  if (number.empty()) return std::nullopt;
  rest.remove_prefix(number.size());
  const auto dot = number.find('.');
  const std::string_view integer = number.substr(0, dot);
  // Digits are required before the dot but not after it: ".5s" is refused and "1.s" is one second.
  if (integer.empty()) return std::nullopt;
  std::string fraction;
  if (dot != std::string_view::npos) {
    // Nine places reach a billionth of the unit; further digits are dropped, not rounded.
    fraction = std::string(number.substr(dot + 1, 9));
    if (!std::ranges::all_of(fraction, is_digit)) return std::nullopt;
  }
  const auto unit = read_unit(rest);
  if (!unit) return std::nullopt;
  auto value = read_integer(integer);
  if (!value || !multiply(*value, *unit)) return std::nullopt;
  if (!fraction.empty()) {
    // Padding makes the fraction a count of billionths. For "1.5h" the "5" becomes 500000000,
    // times 3.6e12 is 1.8e21, which no longer fits 64 bits, and divided by 1e9 is 1.8e12 ns, or 30
    // minutes.
    fraction.resize(9, '0');
    // Read without a check because nine digits always fit.
    Nanos part = *read_integer(fraction);
    if (!multiply(part, *unit) || !add(*value, part / kSecond)) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<PluginDuration> parse_duration(std::string_view text) {
  text = shared_types::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  // A bare "0" needs this case, as read_segment insists on a unit. Text starting with a minus sign
  // becomes zero without a look at the rest.
  if (text == "0" || text == "0s" || text.starts_with('-')) return PluginDuration::zero();
  Nanos total = 0;
  // Each segment consumes at least a digit and a unit, so the loop ends. "1h30m" adds 3600 and
  // 1800 seconds.
  while (!text.empty()) {
    const auto segment = read_segment(text);
    if (!segment || !add(total, *segment)) return std::nullopt;
  }
  const Nanos cap = std::numeric_limits<std::uint64_t>::max();
  return PluginDuration(static_cast<std::uint64_t>(std::min(total, cap)));
}

}  // namespace kelvo::registry::credential_provider
