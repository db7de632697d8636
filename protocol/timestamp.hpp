#pragma once

#include <chrono>

#include <google/protobuf/timestamp.pb.h>

namespace kelvo::protocol {

// `at` as a protobuf Timestamp: whole seconds since the Unix epoch (negative
// before it) and the non-negative nanoseconds past them.
google::protobuf::Timestamp timestamp_of(std::chrono::system_clock::time_point at);

}  // namespace kelvo::protocol
