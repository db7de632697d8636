#pragma once

#include <memory>

#include "fakes/guest_agent/control.hpp"
#include "fakes/guest_agent/feeds.hpp"
#include "fakes/guest_agent/recorder.hpp"
#include "fakes/guest_agent/script.hpp"
#include "fakes/guest_agent/write_applier.hpp"
#include "platform/ttrpc/socket.hpp"

namespace kelvo::fakes::guest_agent {

// Serves qiz.sandboxruntime.Agent and containerd.task.v2.Task on every
// connection `acceptor` accepts, until the acceptor's executor stops: each
// call is recorded (when `recorder` is set) and answered as `script` says,
// held calls as `controls` are told; unscripted reply streams carry what
// `feeds` is given, when it is set; WriteFile calls that succeed are applied
// through `writes`, when it is set.
// Connections are numbered from 1 in the order they are accepted.
void start_agent(platform::ttrpc::Acceptor acceptor, std::shared_ptr<Script> script, std::shared_ptr<Controls> controls,
                 std::shared_ptr<Recorder> recorder, std::shared_ptr<Feeds> feeds = nullptr,
                 std::shared_ptr<WriteApplier> writes = nullptr);

}  // namespace kelvo::fakes::guest_agent
