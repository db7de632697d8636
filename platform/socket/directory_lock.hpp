#pragma once

#include <string_view>

#include "platform/fs/unique_fd.hpp"

namespace kelvo::platform::socket {

// An exclusive lock on the directory of the socket at `address`, held until
// the descriptor closes: it serialises probing, removing and binding sockets
// there between processes, so that none removes a socket another just bound.
// An unopenable directory gives no lock (an invalid descriptor).
platform::fs::UniqueFd lock_socket_directory(std::string_view address);

}  // namespace kelvo::platform::socket
