#pragma once

#include <filesystem>

namespace kelvo::bench {

// A reference for a ttrpc server under a given client: serves one connection
// at a time on a Unix socket at `path`, with blocking reads and writes and no
// event loop, and answers each request at once with its own payload. It does
// only what any server must (read, decode the Request, write the Response),
// so a server that takes about its time under a client has nothing of its own
// left to cut. Not a floor: a thread asleep in a blocking read can wake later
// than one in epoll_wait. Prints "ready" once it listens.
int serve_minimal(const std::filesystem::path& path);

}  // namespace kelvo::bench
