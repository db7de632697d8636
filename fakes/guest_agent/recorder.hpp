#pragma once

#include <string>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "fakes/recording/recorder.hpp"
#include "platform/ttrpc/service.hpp"

namespace kelvo::fakes::guest_agent {

// One JSON object per decoded request message (each message of a request
// stream too), keys in this order:
// {"connection":1,"service":"qiz.sandboxruntime.Agent","method":"DebugExec",
//  "timeout_ns":0,"metadata":[["key","value"]],"request":{"command":"ls","args":["/"]}}
// The request is protobuf JSON with the .proto field names and every field
// present; one that does not decode is {"undecodable_hex":"0a03..."}.
// A request message in protobuf JSON, .proto field names, every field
// present; one that does not decode is {"undecodable_hex":"0a03..."}.
nlohmann::ordered_json request_json(const google::protobuf::Descriptor& type, const std::string& request);

// The keys every record starts with, up to "metadata".
nlohmann::ordered_json call_json(unsigned connection, const platform::ttrpc::RequestContext& context);

std::string record_line(unsigned connection, const platform::ttrpc::RequestContext& context,
                        const google::protobuf::Descriptor& type, const std::string& request);

}  // namespace kelvo::fakes::guest_agent
