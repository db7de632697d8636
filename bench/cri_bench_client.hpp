// The client side of the CRI proxy benchmark, run in a process of its own as
// kubelet is: it times each case's calls direct, through the bare hop and
// through the proxy, interleaved, and prints p50, p99 and the proxy process's
// costs side by side with their ratios.
#pragma once

#include <cstddef>
#include <string>

namespace kelvo::bench {

// One case: its call, sent to the same upstream three ways.
struct CriBenchCase {
  std::string name;      // "Version", "ImageFsInfo" or "LargeReply"
  std::size_t calls;     // timed calls per path
  std::size_t block;     // calls to one path before the next path's turn
  std::string direct;    // the upstream's socket
  std::string bare_hop;  // the relay's socket
  std::string proxy;     // the proxy's socket
};

// The argument that hands `bench_case` to the client.
std::string client_argument(const CriBenchCase& bench_case);

// Runs the cases given as client arguments. Returns the process's exit status.
int run_client(int argc, char** argv);

}  // namespace kelvo::bench
