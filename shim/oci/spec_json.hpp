#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "shim/oci/spec.hpp"

// An OCI runtime spec to and from its JSON text.
namespace kelvo::shim::oci {

// Parses strictly (no duplicate members, nothing after the document) and
// checks the type of every member that Spec models; the rest is kept as read.
platform::Result<Spec> parse_spec(std::string_view text);

// Compact JSON: the document with the modelled members written over it;
// members whose value is absent are left out.
platform::Result<std::string> serialize_spec(const Spec& spec);

}  // namespace kelvo::shim::oci
