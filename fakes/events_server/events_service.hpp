#pragma once

#include <memory>
#include <string_view>

#include "fakes/events_server/recorder.hpp"
#include "platform/error/error.hpp"
#include "platform/ttrpc/service.hpp"
#include "platform/ttrpc/status.hpp"

namespace kelvo::fakes::events_server {

inline constexpr std::string_view kEventsService = "containerd.services.events.ttrpc.v1.Events";

// containerd's events service: every Forward is recorded, then answered with
// google.protobuf.Empty, or with `answer` when that is not OK. A request that
// does not decode is answered INVALID_ARGUMENT and not recorded.
platform::ttrpc::Service events_service(std::shared_ptr<Recorder> recorder, platform::ttrpc::Status answer = {});

// "CODE:MESSAGE": the code as a number or a name ("14", "UNAVAILABLE"), the
// message as it is (it may hold colons).
platform::Result<platform::ttrpc::Status> parse_status(std::string_view text);

}  // namespace kelvo::fakes::events_server
