#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "fakes/recording/recorder.hpp"
#include "fakes/registry_front/script.hpp"

// A registry's front door: the token endpoint and Bearer checks before an
// upstream registry that checks nothing, with scripted faults.
namespace kelvo::fakes::registry_front {

// Serves on `front` (tokens enforced on "/v2/", the token endpoint at
// "/token", the script's faults) and on `second` (a storage host: "/v2/"
// forwarded unchecked, no faults) until the process ends. Each request is
// recorded on `recorder` (when there is one), before its answer goes out, as
// a line with the listener ("front" or "second"), method, target, Accept,
// Authorization and body (null when absent or empty) and the answer's status
// (null when it gets none).
void start_serving(boost::asio::ip::tcp::acceptor front, boost::asio::ip::tcp::acceptor second,
                   boost::asio::ip::tcp::endpoint upstream, Script script, std::shared_ptr<Recorder> recorder);

}  // namespace kelvo::fakes::registry_front
