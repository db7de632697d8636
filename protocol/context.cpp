/*
 * Chooses the time-out of a call and flattens a Context into the options the transport takes.
 */
#include "protocol/context.hpp"

namespace kelvo::protocol {

Context Context::capped(std::int64_t incoming_timeout_nano, std::chrono::nanoseconds cap) {
  // With a cap of 10, an incoming 4 or 10 is kept; -1, 0 and 11 give 10.
  const bool within = incoming_timeout_nano >= 1 && incoming_timeout_nano <= cap.count();
  return Context(within ? incoming_timeout_nano : cap.count());
}

platform::ttrpc::CallOptions Context::call_options() const {
  platform::ttrpc::Metadata pairs;
  for (const auto& [key, values] : metadata) {
    for (const auto& value : values) pairs.emplace_back(key, value);
  }
  return platform::ttrpc::CallOptions(std::chrono::nanoseconds(timeout_nano), std::move(pairs));
}

}  // namespace kelvo::protocol
