#pragma once

#include <memory>

#include "fakes/guest_agent/script.hpp"
#include "fakes/recording/recorder.hpp"
#include "platform/ttrpc/socket.hpp"

namespace kelvo::fakes::shim_proxy {

// The shim extension service's methods by bare name ("GetStorageStats"); null for others.
const google::protobuf::MethodDescriptor* find_method(std::string_view name);

// Serves qiz.sandboxruntime.ShimProxy on every connection `acceptor`
// accepts, until the acceptor's executor stops. Each accept is recorded with
// the number of connections then open (this one included), each call with
// its request; calls are answered as `script` says.
void start_shim_proxy(platform::ttrpc::Acceptor acceptor, std::shared_ptr<guest_agent::Script> script,
                      std::shared_ptr<Recorder> recorder);

}  // namespace kelvo::fakes::shim_proxy
