#pragma once

#include <string>

#include "sdk/qiz-forgix-runtime-api/http_request.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/input_output.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

// "/2015-02-01/mount-targets" and the input's present members as query
// parameters, in a fixed order, texts percent-encoded.
std::string build_uri(const DescribeMountTargetsInput& input);

// GET of build_uri(input), no headers, empty body.
forgix::runtime_api::HttpRequest serialize_request(const DescribeMountTargetsInput& input);

}  // namespace qiz::sdk::yrs::describe_mount_targets
