#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::shim {

// The text value of `key` in the "annotations" object of an OCI bundle's
// config.json; nothing when the document does not parse, has no annotations
// object, or lacks the key (or its value is not text).
std::optional<std::string> read_annotations(std::string_view config_json, std::string_view key);

}  // namespace kelvo::shim
