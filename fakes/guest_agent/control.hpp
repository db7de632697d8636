#pragma once

#include <memory>

#include "fakes/guest_agent/feeds.hpp"
#include "platform/ttrpc/socket.hpp"

// The stand-in's control socket: a test writes one JSON command per line and
// reads "ok" or "error: <why>" back once the command has taken effect.
namespace kelvo::fakes::guest_agent {

// Serves every connection `acceptor` accepts, until its executor stops.
void start_control(platform::ttrpc::Acceptor acceptor, std::shared_ptr<Feeds> feeds);

}  // namespace kelvo::fakes::guest_agent
