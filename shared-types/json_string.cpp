#include "shared-types/json_string.hpp"

#include <nlohmann/json.hpp>

#include "shared-types/unicode.hpp"

namespace kelvo::shared_types {

std::string json_quoted(std::string_view text) { return nlohmann::json(lossy_utf8(text)).dump(); }

}  // namespace kelvo::shared_types
