#pragma once

#include <filesystem>
#include <optional>

namespace kelvo::bench {

// Serves the echo service on a Unix socket at `path` until killed; prints
// "ready" once it listens.
int serve_echo(const std::filesystem::path& path);

// Times unary echo calls of 0 B, 1 KiB and 64 KiB for the four pairings of our
// ttrpc and the Go library containerd's shims use, as client and as server:
// each server runs in a process of its own (`self` with --serve-echo, or
// `go_peer serve`), the Go client too (one process per run); our client runs
// in this process. Every server serves at once, and every run times each
// pairing in turn, with the Go client against the minimal
// server (ttrpc_minimal_server.hpp) as well.
// Servers run on the first of this program's CPUs, clients on the second (run it under `taskset -c A,B`).
// Prints the medians and the ratios held against the Go library. Without a
// `go_peer`, bench/build-ttrpc-go-peer builds it (once per machine).
void compare_with_go(const std::optional<std::filesystem::path>& go_peer, const std::filesystem::path& self);

}  // namespace kelvo::bench
