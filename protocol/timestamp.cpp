/*
 * Splits a time into seconds and nanoseconds by rounding the seconds down, which keeps the
 * nanoseconds from 0 to 999,999,999.
 */
#include "protocol/timestamp.hpp"

namespace kelvo::protocol {

google::protobuf::Timestamp timestamp_of(std::chrono::system_clock::time_point at) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  // A duration_cast would round towards zero: 1.5 s before the epoch must give -2 and 500,000,000,
  // not -1 and -500,000,000.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  google::protobuf::Timestamp stamp;
  stamp.set_seconds(seconds.count());
  stamp.set_nanos(static_cast<std::int32_t>((since_epoch - seconds).count()));
  return stamp;
}

}  // namespace kelvo::protocol
