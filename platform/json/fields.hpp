#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/json/strict.hpp"

namespace kelvo::platform::json {

// Typed access to the members of a JSON object read by parse_strict. A
// required member that is absent fails with "missing field `<name>`"; a
// member of the wrong type with "invalid type for field `<name>`: expected
// <what>". An optional member that is absent or null reads as absent.

Result<const Json*> required_member(const Json& object, std::string_view name);
// The member, or nullptr when it is absent or null.
const Json* optional_member(const Json& object, std::string_view name);

Result<std::string> required_string(const Json& object, std::string_view name);
Result<const Json*> required_object(const Json& object, std::string_view name);
Result<std::vector<std::string>> required_strings(const Json& object, std::string_view name);
Result<bool> required_bool(const Json& object, std::string_view name);

// The member's text, or nullopt when it is absent or null.
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view name);

// Checks the type of an optional member without reading it.
Result<void> expect_optional_string(const Json& object, std::string_view name);
Result<void> expect_optional_object(const Json& object, std::string_view name);
Result<void> expect_optional_strings(const Json& object, std::string_view name);
Result<void> expect_optional_objects(const Json& object, std::string_view name);

}  // namespace kelvo::platform::json
