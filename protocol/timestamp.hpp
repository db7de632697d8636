#pragma once

#include <chrono>

#include <google/protobuf/timestamp.pb.h>

namespace kelvo::protocol {

// `at` as a protobuf Timestamp: nanos stay in 0..999999999, so a time before
// the epoch rounds its seconds down.
google::protobuf::Timestamp timestamp_of(std::chrono::system_clock::time_point at);

}  // namespace kelvo::protocol
