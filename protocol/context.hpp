#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/ttrpc/call_options.hpp"

namespace kelvo::protocol {

// What a caller gives every typed call: its time-out and request metadata.
struct Context {
  // Not an aggregate: g++ 12 destroys aggregate temporaries inside co_await twice.
  explicit Context(std::int64_t timeout = 0, std::map<std::string, std::vector<std::string>> meta = {})
      : timeout_nano(timeout), metadata(std::move(meta)) {}

  // A context whose time-out is `cap`, or the caller's own incoming time-out
  // when that lies between 1 ns and `cap` (an incoming 0, none, also gives `cap`).
  static Context capped(std::int64_t incoming_timeout_nano, std::chrono::nanoseconds cap);

  // The call options the transport takes: the metadata flattened to one pair per value.
  platform::ttrpc::CallOptions call_options() const;

  std::int64_t timeout_nano = 0;  // 0: none
  std::map<std::string, std::vector<std::string>> metadata;
};

}  // namespace kelvo::protocol
