#pragma once

#include <string>

#include <google/protobuf/descriptor.h>

// The CRI and device-plugin files enter the generated descriptor pool on
// first use instead of at every process's start, where the shim, which never
// needs them, would pay for parsing them. A lookup by name that does not go
// through one of their messages first finds nothing: it goes through here.
namespace kelvo::apis {

// The CRI method of `full_name` ("runtime.v1.RuntimeService.Version"); nullptr for any other name.
const google::protobuf::MethodDescriptor* find_cri_method(const std::string& full_name);

}  // namespace kelvo::apis
