#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::shim::vm {

// Writes one compact JSON object member by member, in call order: no
// whitespace, standard string escaping, plain decimal integers.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  void boolean(std::string_view key, bool value);
  void u32(std::string_view key, std::uint32_t value);
  void u64(std::string_view key, std::uint64_t value);
  // `value` must be valid UTF-8 (see is_valid_utf8).
  void string(std::string_view key, std::string_view value);
  // Starts a nested object under `key`; finish it before writing the next member here.
  JsonObjectWriter object(std::string_view key);
  void finish() { out_ += '}'; }

 private:
  void key(std::string_view name);

  std::string& out_;
  bool first_ = true;
};

// `text` as a JSON string, quotes included; `text` must be valid UTF-8.
std::string json_quoted(std::string_view text);

}  // namespace kelvo::shim::vm
