#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "sdk/qiz-runtime/env_config/parse_error.hpp"
#include "sdk/qiz-runtime/env_config/profile_file.hpp"

namespace qiz::runtime::env_config {

// A property value: a view into the file text until a continuation line makes
// it an owned copy.
class RawValue {
 public:
  explicit RawValue(std::string_view text) : text_(text) {}
  std::string_view view() const;
  void append_line(std::string_view line);

 private:
  std::variant<std::string_view, std::string> text_;
};

struct RawSection {
  std::string_view header;                                    // between the brackets, exactly as written
  std::unordered_map<std::string_view, RawValue> properties;  // keys lower-cased
};

// One file's sections before normalisation, in the order of their first header
// line so that the merge is the same on every run. Views point into the file's
// contents (which must outlive the map) or into `lowered_keys`.
struct RawSectionMap {
  std::vector<RawSection> sections;
  std::unordered_map<std::string_view, std::size_t> index_by_header;
  std::deque<std::string> lowered_keys;  // a deque keeps the texts in place

  RawSectionMap() = default;
  RawSectionMap(RawSectionMap&&) = default;
  RawSectionMap& operator=(RawSectionMap&&) = default;
  RawSectionMap(const RawSectionMap&) = delete;
  RawSectionMap& operator=(const RawSectionMap&) = delete;
};

std::expected<RawSectionMap, EnvConfigParseError> parse_profile_file(const LoadedProfileFile& file);

}  // namespace qiz::runtime::env_config
