#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "sdk/qiz-forgix-runtime-api/header_value.hpp"
#include "sdk/qiz-forgix-runtime-api/http_error.hpp"

namespace qiz::forgix::runtime_api {

// The headers of an SDK request or response. Names compare ignoring ASCII
// case and are stored lower-case; a name's values keep their insertion
// order, and names keep the order in which each first arrived.
class Headers {
 public:
  struct Entry {
    std::string name;
    // Most names carry one value, which is kept without an allocation.
    boost::container::small_vector<HeaderValue, 1> values;
  };

  // Replaces every earlier value of `name`.
  std::expected<void, HttpError> insert(std::string_view name, HeaderValue value);
  std::expected<void, HttpError> insert(std::string_view name, std::string value);
  // Adds a value and keeps the earlier ones.
  std::expected<void, HttpError> append(std::string_view name, HeaderValue value);
  std::expected<void, HttpError> append(std::string_view name, std::string value);
  // Room for `names` distinct names without growing.
  void reserve(std::size_t names) { entries_.reserve(names); }
  // Removes every value of `name`; whether there was one.
  bool remove(std::string_view name);

  // The first value of `name`.
  const HeaderValue* get(std::string_view name) const;
  // Every value of `name` in order, in place: valid until the headers change.
  std::span<const HeaderValue> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // {"name": value, ...} with one pair per value; sensitive values show only
  // their length.
  friend std::string debug_text(const Headers& headers);

 private:
  // The entry of `name`, made empty if there is none yet.
  std::expected<Entry*, HttpError> entry_for(std::string_view name);
  // The entry of `name`, in any case.
  Entry* find(std::string_view name);
  const Entry* find(std::string_view name) const;

  std::vector<Entry> entries_;
  // Room made at the first name unless reserved: a request's interceptors and
  // signer add a few one by one, and each would move the list.
  static constexpr std::size_t kUsualNames = 4;
};

// Whether `name` is an RFC 9110 token (a valid field name).
bool is_header_name(std::string_view name);

// Whether `name`, in any letter case, is one of the headers that carry
// secrets (credentials, cookies, customer keys).
bool is_secret_header_name(std::string_view name);

// One header value in a debug rendering: "** redacted (length=N) **" when it
// is marked sensitive or its name is one of the secret-bearing headers,
// "** non-utf8 (length=N) **" when it is not text, else the quoted text.
std::string debug_header_value(std::string_view name, std::string_view value, bool sensitive);

}  // namespace qiz::forgix::runtime_api
