/*
 * Builds the JSON record of one received call: record_line takes the keys from call_json, appends
 * the request from request_json as the last key, and prints the result through json_line.
 */
#include "fakes/guest_agent/recorder.hpp"

#include <nlohmann/json.hpp>

namespace kelvo::fakes::guest_agent {

using nlohmann::ordered_json;

ordered_json request_json(const google::protobuf::Descriptor& type, const std::string& request) {
  // New hands ownership to the caller, hence the unique_ptr.
  std::unique_ptr<google::protobuf::Message> message(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type)->New());
  // Bytes that do not parse as `type` are kept as hex, so a malformed request still leaves a
  // record.
  if (message->ParseFromString(request)) return message_json(*message);
  return ordered_json{{"undecodable_hex", hex(request)}};
}

ordered_json call_json(unsigned connection, const platform::ttrpc::RequestContext& context) {
  ordered_json line;
  line["connection"] = connection;
  line["service"] = context.service;
  line["method"] = context.method;
  line["timeout_ns"] = context.timeout.count();
  line["metadata"] = ordered_json::array();
  // Pairs go into arrays, not object keys, so their order survives.
  for (const auto& [key, value] : context.metadata) line["metadata"].push_back(ordered_json::array({key, value}));
  return line;
}

std::string record_line(unsigned connection, const platform::ttrpc::RequestContext& context,
                        const google::protobuf::Descriptor& type, const std::string& request) {
  auto line = call_json(connection, context);
  line["request"] = request_json(type, request);
  return json_line(line);
}

}  // namespace kelvo::fakes::guest_agent
