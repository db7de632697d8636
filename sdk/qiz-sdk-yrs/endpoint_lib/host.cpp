/*
 * Checks a host name by cutting it at each dot and testing every piece as a label.
 */
#include "sdk/qiz-sdk-yrs/endpoint_lib/host.hpp"

#include <algorithm>

namespace qiz::sdk::yrs::endpoint_lib::host {
namespace {

constexpr std::size_t kMaxLabelBytes = 63;

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_valid_label(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabelBytes && label.front() != '-' &&
         std::ranges::all_of(label, is_label_byte);
}

}  // namespace

bool is_valid_host_label(std::string_view text) {
  for (;;) {
    const auto dot = text.find('.');
    // Without a dot the whole rest is the label. Empty labels fail, so "", "a..b" and "a." are
    // refused, while "a-" passes.
    if (!is_valid_label(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace qiz::sdk::yrs::endpoint_lib::host
