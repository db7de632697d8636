#pragma once

#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace kelvo::fakes::guest_agent {

// The two services the guest agent serves on one connection: its own and containerd's task service.
const std::vector<const google::protobuf::ServiceDescriptor*>& served_services();

// A method of either service by its bare name ("DebugExec", "State"); the
// names do not overlap. Null when neither has it.
const google::protobuf::MethodDescriptor* find_method(std::string_view name);

}  // namespace kelvo::fakes::guest_agent
