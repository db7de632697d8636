/*
 * Turns a forwarded envelope and its call details into one JSON line, using an ordered object so
 * the keys keep the order they are set in.
 */
#include "fakes/events_server/recorder.hpp"

#include <nlohmann/json.hpp>

namespace kelvo::fakes::events_server {

std::string record_line(const containerd::types::Envelope& envelope, const platform::ttrpc::Metadata& metadata,
                        std::chrono::nanoseconds timeout) {
  nlohmann::ordered_json line;
  line["namespace"] = envelope.namespace_();
  line["topic"] = envelope.topic();
  line["type_url"] = envelope.event().type_url();
  line["value_hex"] = hex(envelope.event().value());
  // Set first so that the key is present, and in its place, even without a timestamp.
  line["timestamp"] = nullptr;
  if (envelope.has_timestamp()) {
    line["timestamp"] = {{"seconds", envelope.timestamp().seconds()}, {"nanos", envelope.timestamp().nanos()}};
  }
  line["metadata"] = nlohmann::ordered_json::array();
  // Pairs instead of an object, so repeated keys survive in order.
  for (const auto& [key, value] : metadata) line["metadata"].push_back(nlohmann::ordered_json::array({key, value}));
  line["timeout_ns"] = timeout.count();
  return json_line(line);
}

}  // namespace kelvo::fakes::events_server
