#pragma once

#include <chrono>
#include <string>

#include "containerd/types/event.pb.h"
#include "fakes/recording/recorder.hpp"
#include "platform/ttrpc/call_options.hpp"

namespace kelvo::fakes::events_server {

// One JSON object per forwarded envelope, keys in this order:
// {"namespace":"default","topic":"/tasks/exit","type_url":"containerd.events.TaskExit",
//  "value_hex":"0a03...","timestamp":{"seconds":1700000000,"nanos":5} (null when unset),
//  "metadata":[["containerd-namespace-ttrpc","default"]],"timeout_ns":5000000000}
std::string record_line(const containerd::types::Envelope& envelope, const platform::ttrpc::Metadata& metadata,
                        std::chrono::nanoseconds timeout);

}  // namespace kelvo::fakes::events_server
