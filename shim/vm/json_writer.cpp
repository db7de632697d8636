/*
 * Builds JSON text by appending to one string, with members in the order of the calls; each value
 * method writes its name through key() first.
 */
#include "shim/vm/json_writer.hpp"

#include <nlohmann/json.hpp>

namespace kelvo::shim::vm {

// With its default settings, dump() throws on invalid UTF-8.
std::string json_quoted(std::string_view text) { return nlohmann::json(text).dump(); }

void JsonObjectWriter::key(std::string_view name) {
  // Each member but the first is preceded by a comma, so none trails.
  if (!first_) out_ += ',';
  first_ = false;
  out_ += json_quoted(name);
  out_ += ':';
}

void JsonObjectWriter::boolean(std::string_view name, bool value) {
  key(name);
  out_ += value ? "true" : "false";
}

void JsonObjectWriter::u32(std::string_view name, std::uint32_t value) {
  key(name);
  out_ += std::to_string(value);
}

void JsonObjectWriter::u64(std::string_view name, std::uint64_t value) {
  key(name);
  out_ += std::to_string(value);
}

void JsonObjectWriter::string(std::string_view name, std::string_view value) {
  key(name);
  out_ += json_quoted(value);
}

JsonObjectWriter JsonObjectWriter::object(std::string_view name) {
  key(name);
  return JsonObjectWriter(out_);
}

}  // namespace kelvo::shim::vm
