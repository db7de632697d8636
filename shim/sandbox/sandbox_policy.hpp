#pragma once

#include <cstddef>
#include <string>

#include <google/protobuf/map.h>

#include "shim/sandbox/sandbox_error.hpp"

namespace kelvo::shim::sandbox {

// The largest decompressed policy.
inline constexpr std::size_t kMaxPolicyBytes = 4 * 1024 * 1024;

// The pod's policy from its `policy` annotation: strict base64, then gunzip
// when the bytes start with the gzip magic, then UTF-8. Empty without the
// annotation in isolated mode; a confidential sandbox must carry a policy
// that is not empty. Errors are of the other kind.
SandboxResult<std::string> resolve_sandbox_policy(const google::protobuf::Map<std::string, std::string>& annotations,
                                                  bool confidential);

}  // namespace kelvo::shim::sandbox
