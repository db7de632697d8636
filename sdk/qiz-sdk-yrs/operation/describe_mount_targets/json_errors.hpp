#pragma once

#include <string_view>

#include "sdk/qiz-forgix-runtime-api/headers.hpp"
#include "sdk/qiz-forgix-types/error_metadata.hpp"
#include "sdk/qiz-sdk-yrs/json_read.hpp"

// How an error response names its error: the code and message of the
// service's JSON error protocol.
namespace qiz::sdk::yrs::describe_mount_targets::json_errors {

// The bare code: what stands before the first ":", then what follows the
// first "#" ("ns#BadRequest:extra" is "BadRequest").
std::string_view sanitize_error_code(std::string_view raw);

// The code (header "x-vorp-errortype" first, then the body's "code", then
// its "__type"), cleaned, and the body's last "message", "Message" or
// "errorMessage". A body that is not an object gives nothing; one that is
// not JSON fails.
json_read::Read<forgix::types::ErrorMetadata> parse_error_metadata(std::string_view body,
                                                                   const forgix::runtime_api::Headers& headers);

}  // namespace qiz::sdk::yrs::describe_mount_targets::json_errors
