#pragma once

#include <string_view>
#include <utility>

namespace kelvo::cri_proxy::forward {

// The documented gRPC settings the proxy process runs with, by environment
// variable.
//
// The engine: the default epoll engine hands the role of the one thread
// waiting in epoll_wait from thread to thread among every thread waiting on
// any completion queue, the forward's and the callback API's alike, so each
// read of a call wakes threads that do not serve it. poll() waits on a
// connection only from the queues its calls are served on.
//
// The backup poll: with poll(), a connection is waited on only while a call
// of it waits, so one that comes back with no call waiting (containerd
// restarted) is taken up by the timer thread's backup poll, every 5 s unless
// told otherwise; here as often as the first reconnect attempt.
inline constexpr std::pair<std::string_view, std::string_view> kGrpcSettings[] = {
    {"GRPC_POLL_STRATEGY", "poll"},
    {"GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "100"},
};

// Sets kGrpcSettings in this process's environment where not set outside.
// Call before anything uses gRPC (its first call reads them), while no other
// thread reads the environment. Programs the process starts inherit them.
void use_grpc_settings();

}  // namespace kelvo::cri_proxy::forward
