#include "sdk/qiz-forgix-runtime-api/headers.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/bytes/utf8.hpp"
#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::forgix::runtime_api {
namespace {

constexpr std::array<std::string_view, 9> kSensitiveNames = {
    "authorization",
    "cookie",
    "set-cookie",
    "proxy-authorization",
    "x-vrx-security-token",
    "x-vrx-server-side-encryption-customer-key",
    "x-vrx-server-side-encryption-customer-key-md5",
    "x-vrx-copy-source-server-side-encryption-customer-key",
    "x-vrx-copy-source-server-side-encryption-customer-key-md5",
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_case(std::string_view name) {
  std::string out(name);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

// `lower`, a stored name, against `name` in any case.
bool same_name(std::string_view lower, std::string_view name) {
  return lower.size() == name.size() &&
         std::ranges::equal(lower, name, [](char a, char b) { return a == ascii_lower(b); });
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool is_secret_header_name(std::string_view name) {
  return std::ranges::any_of(kSensitiveNames, [&](std::string_view sensitive) { return same_name(sensitive, name); });
}

bool is_header_name(std::string_view name) { return !name.empty() && std::ranges::all_of(name, is_token_char); }

Headers::Entry* Headers::find(std::string_view name) {
  return const_cast<Entry*>(std::as_const(*this).find(name));
}

const Headers::Entry* Headers::find(std::string_view name) const {
  auto it = std::ranges::find_if(entries_, [&](const Entry& entry) { return same_name(entry.name, name); });
  return it == entries_.end() ? nullptr : &*it;
}

std::expected<Headers::Entry*, HttpError> Headers::entry_for(std::string_view name) {
  if (!is_header_name(name)) return std::unexpected(HttpError(HttpError::Kind::InvalidHeaderName));
  if (Entry* entry = find(name)) return entry;
  if (entries_.capacity() == 0) entries_.reserve(kUsualNames);
  return &entries_.emplace_back(Entry{lower_case(name), {}});
}

std::expected<void, HttpError> Headers::insert(std::string_view name, HeaderValue value) {
  auto entry = entry_for(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  (*entry)->values.clear();
  (*entry)->values.push_back(std::move(value));
  return {};
}

std::expected<void, HttpError> Headers::append(std::string_view name, HeaderValue value) {
  auto entry = entry_for(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  (*entry)->values.push_back(std::move(value));
  return {};
}

std::expected<void, HttpError> Headers::insert(std::string_view name, std::string value) {
  auto owned = HeaderValue::from_text(std::move(value));
  if (!owned) return std::unexpected(std::move(owned.error()));
  return insert(name, std::move(*owned));
}

std::expected<void, HttpError> Headers::append(std::string_view name, std::string value) {
  auto owned = HeaderValue::from_text(std::move(value));
  if (!owned) return std::unexpected(std::move(owned.error()));
  return append(name, std::move(*owned));
}

bool Headers::remove(std::string_view name) {
  return std::erase_if(entries_, [&](const Entry& entry) { return same_name(entry.name, name); }) > 0;
}

const HeaderValue* Headers::get(std::string_view name) const {
  const Entry* entry = find(name);
  return entry ? &entry->values.front() : nullptr;
}

std::span<const HeaderValue> Headers::get_all(std::string_view name) const {
  const Entry* entry = find(name);
  if (!entry) return {};
  return {entry->values.data(), entry->values.size()};
}

std::string debug_header_value(std::string_view name, std::string_view value, bool sensitive) {
  if (sensitive || is_secret_header_name(name)) return fmt::format("** redacted (length={}) **", value.size());
  if (!kelvo::platform::bytes::is_utf8(value)) return fmt::format("** non-utf8 (length={}) **", value.size());
  return types::quoted_text(value);
}

std::string debug_text(const Headers& headers) {
  std::vector<std::string> pairs;
  for (const auto& entry : headers.entries_) {
    for (const auto& value : entry.values) {
      pairs.push_back(types::quoted_text(entry.name) + ": " +
                      debug_header_value(entry.name, value.as_str(), value.is_sensitive()));
    }
  }
  return fmt::format("{{{}}}", fmt::join(pairs, ", "));
}

}  // namespace qiz::forgix::runtime_api
