#pragma once

#include <string>
#include <string_view>

namespace kelvo::shared_types {

// The domain-form prefix of every sandbox annotation the runtime reads or writes.
inline constexpr std::string_view kAnnotationPrefix = "kelvo-sandbox.io";

// The full key of the annotation named `name` ("network-isolated" gives
// "kelvo-sandbox.io/network-isolated").
std::string annotation_key(std::string_view name);

}  // namespace kelvo::shared_types
