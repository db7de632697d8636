#include "platform/json/fields.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kelvo::platform::json {

namespace {

Error invalid_type(std::string_view name, std::string_view expected) {
  return Error(fmt::format("invalid type for field `{}`: expected {}", name, expected));
}

bool is_array_of(const Json& value, bool (Json::*is_kind)() const noexcept) {
  return value.is_array() && std::ranges::all_of(value, [&](const Json& element) { return (element.*is_kind)(); });
}

// Checks an optional member with `is_valid`, naming `expected` when it fails.
template <class Check>
Result<void> expect_optional(const Json& object, std::string_view name, std::string_view expected, Check is_valid) {
  const Json* member = optional_member(object, name);
  if (member != nullptr && !is_valid(*member)) return std::unexpected(invalid_type(name, expected));
  return {};
}

}  // namespace

Result<const Json*> required_member(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end()) return std::unexpected(Error(fmt::format("missing field `{}`", name)));
  return &*found;
}

const Json* optional_member(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

Result<std::string> required_string(const Json& object, std::string_view name) {
  auto member = required_member(object, name);
  if (!member) return std::unexpected(std::move(member.error()));
  if (!(*member)->is_string()) return std::unexpected(invalid_type(name, "a string"));
  return (*member)->get<std::string>();
}

Result<const Json*> required_object(const Json& object, std::string_view name) {
  auto member = required_member(object, name);
  if (member && !(*member)->is_object()) return std::unexpected(invalid_type(name, "an object"));
  return member;
}

Result<std::vector<std::string>> required_strings(const Json& object, std::string_view name) {
  auto member = required_member(object, name);
  if (!member) return std::unexpected(std::move(member.error()));
  if (!is_array_of(**member, &Json::is_string)) return std::unexpected(invalid_type(name, "a list of strings"));
  return (*member)->get<std::vector<std::string>>();
}

Result<bool> required_bool(const Json& object, std::string_view name) {
  auto member = required_member(object, name);
  if (!member) return std::unexpected(std::move(member.error()));
  if (!(*member)->is_boolean()) return std::unexpected(invalid_type(name, "a boolean"));
  return (*member)->get<bool>();
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view name) {
  if (auto valid = expect_optional_string(object, name); !valid) return std::unexpected(std::move(valid.error()));
  const Json* member = optional_member(object, name);
  if (member == nullptr) return std::nullopt;
  return member->get<std::string>();
}

Result<void> expect_optional_string(const Json& object, std::string_view name) {
  return expect_optional(object, name, "a string", [](const Json& v) { return v.is_string(); });
}

Result<void> expect_optional_object(const Json& object, std::string_view name) {
  return expect_optional(object, name, "an object", [](const Json& v) { return v.is_object(); });
}

Result<void> expect_optional_strings(const Json& object, std::string_view name) {
  return expect_optional(object, name, "a list of strings",
                         [](const Json& v) { return is_array_of(v, &Json::is_string); });
}

Result<void> expect_optional_objects(const Json& object, std::string_view name) {
  return expect_optional(object, name, "a list of objects",
                         [](const Json& v) { return is_array_of(v, &Json::is_object); });
}

}  // namespace kelvo::platform::json
